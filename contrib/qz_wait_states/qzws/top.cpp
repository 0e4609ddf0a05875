/*
 * qzws top: the window of the last N seconds, redrawn in place on the
 * alternate screen with plain ANSI sequences.  Keys are read unbuffered
 * without echo; Ctrl-C stays a signal.  Whatever ends the program (a key,
 * a signal, an error) puts the terminal back as it was.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "qzws.h"

static struct termios saved_termios;
static bool terminal_taken = false;
static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t resized = 0;

static void
restore_terminal()
{
	if (!terminal_taken)
		return;
	terminal_taken = false;
	fputs("\x1b[?25h\x1b[?1049l", stdout);
	fflush(stdout);
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
}

static void
on_stop(int)
{
	stop_requested = 1;
}

static void
on_resize(int)
{
	resized = 1;
}

static void
take_terminal()
{
	struct termios raw;
	struct sigaction sa = {};

	if (tcgetattr(STDIN_FILENO, &saved_termios) != 0)
		die("top needs a terminal: use qzws report elsewhere");
	raw = saved_termios;
	raw.c_lflag &= ~(ICANON | ECHO);
	raw.c_cc[VMIN] = 0;
	raw.c_cc[VTIME] = 0;

	/* no SA_RESTART: a signal ends the wait for a key at once */
	sa.sa_handler = on_stop;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
	sa.sa_handler = on_resize;
	sigaction(SIGWINCH, &sa, nullptr);

	terminal_taken = true;
	set_cleanup(restore_terminal);
	atexit(restore_terminal);
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
	fputs("\x1b[?1049h\x1b[?25l", stdout);
	fflush(stdout);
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

/* cut to the screen's width, counting characters rather than bytes */
static std::string
fit(const std::string &s, int cols)
{
	int			n = 0;

	for (size_t i = 0; i < s.size(); i++)
	{
		if (((unsigned char) s[i] & 0xC0) != 0x80 && ++n > cols)
			return s.substr(0, i);
	}
	return s;
}

static double
now_seconds()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void
draw(Server &server, View &view, const Snapshot *older, const Snapshot *newer,
	 double interval, const std::string &note)
{
	int			rows, cols;
	std::vector<std::string> lines;

	screen_size(&rows, &cols);
	if (newer == nullptr)
	{
		lines.push_back(format("qzws top · %s · measuring the first %.0f s window...",
							   view.server.c_str(), interval));
	}
	else
	{
		Window		w = make_window(older, *newer, view.grouping, view.with_idle);
		std::vector<std::string> head = header_lines(view, w);

		lines.push_back(format("qzws top · %s · window %.1f s to %s · waiting %.2f sessions (non-idle)",
							   view.server.c_str(), w.seconds(), clock_text(w.end).c_str(),
							   w.seconds() > 0 ? w.nonidle_total / 1000 / w.seconds() : 0.0));
		for (size_t i = 2; i < head.size(); i++)
			lines.push_back(head[i]);
		lines.push_back(format("keys: g grouping (by %s) · i idle waits (%s) · q quit%s%s",
							   grouping_name(view.grouping), view.with_idle ? "shown" : "hidden",
							   note.empty() ? "" : " · ", note.c_str()));
		lines.push_back("");
		view.limit = std::max(1, rows - (int) lines.size() - 2);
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
	take_terminal();

	Snapshot	older = read_snapshot(server), newer;
	bool		have_window = false;
	std::string note;

	draw(server, view, nullptr, nullptr, interval, note);
	while (!stop_requested)
	{
		double		due = now_seconds() + interval;

		while (!stop_requested)
		{
			double		left = due - now_seconds();

			if (left <= 0)
				break;
			struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
			int			r = poll(&pfd, 1, (int) (left * 1000) + 1);
			char		key = 0;

			if (r < 0 && errno != EINTR)
				die("cannot read the terminal");
			if (r > 0 && read(STDIN_FILENO, &key, 1) != 1)
				key = 0;
			if (key == 'q' || key == 'Q')
				stop_requested = 1;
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
			if (!stop_requested && (key || resized))
			{
				resized = 0;
				draw(server, view, have_window ? &older : nullptr,
					 have_window ? &newer : nullptr, interval, note);
			}
		}
		if (stop_requested)
			break;
		if (have_window)
			older = newer;
		newer = read_snapshot(server);
		have_window = true;
		draw(server, view, &older, &newer, interval, note);
	}
	restore_terminal();
	return 0;
}
