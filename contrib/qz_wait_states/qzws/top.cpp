/*
 * qzws top: the window of the last N seconds, redrawn in place on the
 * alternate screen with plain ANSI sequences.  Keys are read unbuffered
 * without echo; Ctrl-C stays a signal.  Whatever ends the program (a key,
 * a signal, an error) puts the terminal back as it was.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "qzws.h"

static struct termios saved_termios;
static struct termios raw_termios;
static volatile sig_atomic_t terminal_taken = 0;
static volatile sig_atomic_t in_suspend = 0;
static volatile sig_atomic_t redraw = 0;
static struct sigaction suspend_action;
static int	asked_limit = 0;	/* -n, else what fits */

static const char enter_screen[] = "\x1b[?1049h\x1b[?25l";
static const char leave_screen[] = "\x1b[?25h\x1b[?1049l";

/* for signal handlers too: write(2) and tcsetattr(3) only */
static void
put(const char *s, size_t n)
{
	while (n > 0)
	{
		ssize_t		w = write(STDOUT_FILENO, s, n);

		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		s += w;
		n -= (size_t) w;
	}
}

static void
screen_on()
{
	tcsetattr(STDIN_FILENO, TCSADRAIN, &raw_termios);
	put(enter_screen, sizeof(enter_screen) - 1);
}

static void
screen_off()
{
	put(leave_screen, sizeof(leave_screen) - 1);
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
}

static void
restore_terminal()
{
	if (!terminal_taken)
		return;
	terminal_taken = 0;
	fflush(stdout);
	screen_off();
}

/*
 * Ctrl-Z: give the terminal back as it was, stop, and take it again when
 * continued; a SIGCONT after a SIGSTOP (which cannot be caught) takes it
 * again too.  Either way the screen is drawn anew.
 */
static void
on_suspend(int)
{
	int			saved = errno;
	sigset_t	set;

	in_suspend = 1;
	if (terminal_taken)
		screen_off();
	signal(SIGTSTP, SIG_DFL);
	sigemptyset(&set);
	sigaddset(&set, SIGTSTP);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(SIGTSTP);
	/* continued */
	sigaction(SIGTSTP, &suspend_action, nullptr);
	if (terminal_taken)
		screen_on();
	in_suspend = 0;
	redraw = 1;
	wake();
	errno = saved;
}

static void
on_continue(int)
{
	int			saved = errno;

	if (!in_suspend)
	{
		if (terminal_taken)
			screen_on();
		redraw = 1;
		wake();
	}
	errno = saved;
}

static void
on_resize(int)
{
	redraw = 1;
	wake();
}

static void
take_terminal()
{
	struct sigaction sa = {};

	if (tcgetattr(STDIN_FILENO, &saved_termios) != 0)
		die("top needs a terminal: use qzws report elsewhere");
	raw_termios = saved_termios;
	raw_termios.c_lflag &= ~(ICANON | ECHO);
	raw_termios.c_cc[VMIN] = 0;
	raw_termios.c_cc[VTIME] = 0;

	/* q, Ctrl-C, SIGTERM and SIGHUP all end top as it should end */
	watch_stop_signals();
	set_stop_status(EXIT_OK);
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_resize;
	sigaction(SIGWINCH, &sa, nullptr);
	sa.sa_handler = on_continue;
	sigaction(SIGCONT, &sa, nullptr);
	suspend_action = sa;
	suspend_action.sa_handler = on_suspend;
	sigaction(SIGTSTP, &suspend_action, nullptr);

	set_cleanup(restore_terminal);
	atexit(restore_terminal);
	fflush(stdout);
	terminal_taken = 1;
	screen_on();
}

static void
screen_size(int *rows, int *cols)
{
	struct winsize ws;

	*rows = 24;
	*cols = 80;
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
	{
		*rows = ws.ws_row;
		*cols = ws.ws_col;
	}
}

/*
 * Cut to the screen's width in terminal columns.  The lines' own separators
 * are the only characters beyond ASCII that are not escaped already: on a
 * terminal that is not UTF-8 they become plain dashes.
 */
static std::string
fit(const std::string &s, int cols)
{
	std::string out = s;

	for (size_t at; ascii_terminal && (at = out.find("\u00b7")) != std::string::npos;)
		out.replace(at, 2, "-");
	return fit_columns(out, cols > 0 ? cols : 0);
}

static void
draw(Server &server, View &view, const Snapshot *older, const Snapshot *newer,
	 double interval, const std::string &note)
{
	int			rows, cols;
	std::vector<std::string> lines;

	screen_size(&rows, &cols);
	view.columns = cols;
	if (newer == nullptr)
	{
		lines.push_back(format("qzws top · %s · measuring the first %.0f s window...",
							   printable(view.server).c_str(), interval));
	}
	else
	{
		Window		w = make_window(older, *newer, view.grouping, view.with_idle);
		std::vector<std::string> head = header_lines(view, w);

		lines.push_back(format("qzws top · %s · window %.1f s to %s · waiting %.2f sessions (non-idle)",
							   printable(view.server).c_str(), w.seconds(), clock_text(w.end).c_str(),
							   w.seconds() > 0 ? w.nonidle_total / 1000 / w.seconds() : 0.0));
		for (size_t i = 2; i < head.size(); i++)
			lines.push_back(head[i]);
		lines.push_back(format("keys: g grouping (by %s) · i idle waits (%s) · q quit%s%s",
							   grouping_name(view.grouping), view.with_idle ? "shown" : "hidden",
							   note.empty() ? "" : " · ", note.c_str()));
		lines.push_back("");
		int			fits = std::max(1, rows - (int) lines.size() - 2);

		view.limit = asked_limit > 0 ? std::min(asked_limit, fits) : fits;
		std::vector<std::string> query_times;

		if (view.grouping == Grouping::query)
		{
			/* the screen's rows shared by the two tables */
			View		half = view;

			half.limit = std::max(1, view.limit / 2 - 3);
			add_query_times(server, older, *newer, w, half.limit);
			query_times = query_time_lines(half, w);
			view.limit = std::max(1, view.limit - (int) query_times.size() - 1);
			fill_query_texts(server, w, view.limit);
		}
		for (const std::string &l : table_lines(view, w))
			lines.push_back(l);
		for (const std::string &l : query_times)
			lines.push_back(l);
	}

	std::string out = "\x1b[H";

	for (int i = 0; i < (int) lines.size() && i < rows; i++)
	{
		out += fit(lines[i], cols) + "\x1b[K";
		if (i + 1 < rows && i + 1 < (int) lines.size())
			out += "\r\n";
	}
	out += "\x1b[J";
	fputs(out.c_str(), stdout);
	fflush(stdout);
}

int
run_top(Server &server, View view, double interval)
{
	if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
		die("top needs a terminal: use qzws report elsewhere");
	asked_limit = view.limit;
	take_terminal();

	Snapshot	older = read_snapshot(server), newer;
	bool		have_window = false;
	std::string note;

	draw(server, view, nullptr, nullptr, interval, note);
	for (bool quit = false; !quit;)
	{
		double		due = seconds_now() + interval;

		for (;;)
		{
			double		left = due - seconds_now();

			if (left <= 0)
				break;
			struct pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
			int			r = poll(pfd, 2, (int) (left * 1000) + 1);
			char		key = 0;

			if (r < 0 && errno != EINTR)
				die("cannot read the terminal");
			if (pfd[1].revents)
				drain_wake();
			if (stop_signal())
				stop_now();
			if (r > 0 && (pfd[0].revents & POLLIN) && read(STDIN_FILENO, &key, 1) != 1)
				key = 0;
			if (key == 'q' || key == 'Q')
			{
				quit = true;
				break;
			}
			else if (key == 'g')
			{
				note.clear();
				view.grouping = view.grouping == Grouping::event ? Grouping::query
					: view.grouping == Grouping::query ? Grouping::backend : Grouping::event;
				if (view.grouping == Grouping::query && view.ids_hidden)
				{
					note = "no grouping by query: query ids are hidden";
					view.grouping = Grouping::backend;
				}
			}
			else if (key == 'i')
				view.with_idle = !view.with_idle;
			if (key || redraw)
			{
				redraw = 0;
				draw(server, view, have_window ? &older : nullptr,
					 have_window ? &newer : nullptr, interval, note);
			}
		}
		if (quit)
			break;
		if (have_window)
			older = newer;
		newer = read_snapshot(server);
		have_window = true;
		redraw = 0;
		draw(server, view, &older, &newer, interval, note);
	}
	restore_terminal();
	return 0;
}
