/*
 * qzws top: the window of the last N seconds, redrawn in place on the
 * alternate screen with plain ANSI sequences.  Keys are read unbuffered
 * without echo; Ctrl-C stays a signal.  Whatever ends the program (a key,
 * a signal, an error) puts the terminal back as it was.
 */
#include <algorithm>
#include <cerrno>
#include <deque>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "qzws.h"

// Shows a live window of wait statistics by subtracting consecutive server snapshots, and lends
// the terminal out and back around that loop. run_top saves the terminal mode, switches screens,
// then alternates between waiting for keys and reading a new snapshot; draw turns the latest pair
// into one frame. Signal handlers share the flags below with the loop: they set redraw and call
// wake so that poll returns. The saved mode must be filled before terminal_taken is set, because
// both restoring and suspending rely on it.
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
	// A write may take only part of the buffer, so the rest is sent again; an interrupted write is
	// retried, and any other failure ends the attempt silently.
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
	// TCSAFLUSH discards keys typed but not yet read, so they do not reach the shell afterwards.
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
}

static void
restore_terminal()
{
	if (!terminal_taken)
		return;
	// Cleared first, so that a later call, such as the atexit one after run_top has already
	// restored, returns at once.
	terminal_taken = 0;
	// put bypasses stdio, so buffered frame text must go out before the switch, or it would land
	// on the normal screen.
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

	// Tells on_continue to stay out: the SIGCONT that ends this stop is handled by the rest of
	// this function, and the screen would otherwise be taken twice.
	in_suspend = 1;
	if (terminal_taken)
		screen_off();
	signal(SIGTSTP, SIG_DFL);
	sigemptyset(&set);
	sigaddset(&set, SIGTSTP);
	// SIGTSTP is blocked while its own handler runs; without unblocking it, the raise below would
	// stay pending and the process would not stop here.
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
	// With VMIN and VTIME both 0, read returns at once even when no byte is there; the waiting is
	// left to poll.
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
	// Set before the switch, so that an exit in the middle of screen_on still restores the
	// terminal.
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

void
fill_in_progress_texts(Server &server, Window &w, size_t limit)
{
	Window		ids;

	for (size_t i = 0; i < w.in_progress.size() && i < limit; i++)
		if (w.in_progress[i].has_queryid && w.in_progress[i].queryid != 0)
		{
			Group		g;

			g.has_queryid = true;
			g.queryid = w.in_progress[i].queryid;
			ids.groups.push_back(g);
		}
	if (ids.groups.empty())
		return;
	fill_query_texts(server, ids, 0);

	std::map<int64_t, std::string> text;

	for (const Group &g : ids.groups)
		text[g.queryid] = g.query;
	for (size_t i = 0; i < w.in_progress.size() && i < limit; i++)
		if (w.in_progress[i].has_queryid && text.count(w.in_progress[i].queryid))
			w.in_progress[i].query = text[w.in_progress[i].queryid];
}

std::vector<std::string>
in_progress_lines(const Window &w, double over_ms, size_t limit, int width)
{
	std::vector<const InProgress *> shown;
	std::vector<std::string> lines;
	size_t		over = 0,
				event_w = strlen("wait event"),
				type_w = strlen("backend type");

	for (const InProgress &p : w.in_progress)
		if (p.waiting_ms >= over_ms && over++ < limit)
		{
			shown.push_back(&p);
			event_w = std::max(event_w, text_columns(printable(p.has_event ? p.type + ":" + p.event : "(no event)")));
			type_w = std::max(type_w, text_columns(printable(p.backend_type)));
		}
	if (shown.empty())
		return lines;
	lines.push_back(over_ms > 0
					? format("waits in progress at %s over %g s, longest first (%zu):", clock_text(w.end).c_str(),
							 over_ms / 1000, over)
					: format("waits in progress at %s, longest first (%zu):", clock_text(w.end).c_str(), over));

	auto		pad = [](const std::string &s, size_t cols) {
		size_t		n = text_columns(s);

		return s + std::string(cols > n ? cols - n : 0, ' ');
	};
	std::string head = format("%8s  %9s  ", "pid", "waiting") + pad("wait event", event_w) + "  "
		+ pad("backend type", type_w) + "  query";

	lines.push_back(head);
	for (const InProgress *p : shown)
	{
		std::string line = format("%8d  %7.1f s  ", p->pid, p->waiting_ms / 1000)
			+ pad(printable(p->has_event ? p->type + ":" + p->event : "(no event)"), event_w) + "  "
			+ pad(printable(p->backend_type), type_w) + "  ";
		int			room = width > 0 ? std::max(16, width - (int) text_columns(line)) : 60;

		line += p->queryid == 0 && p->has_queryid ? "(outside a statement)"
			: p->query.empty() ? "-" : one_line(p->query, room);
		lines.push_back(line);
	}
	return lines;
}

/*
 * The frame last drawn, painted again as it is when the screen asks for it
 * or a reading is late; status is a line under its title while it waits.
 */
static std::vector<std::string> frame;
static std::string frame_status;
static double top_interval = 2;
static bool have_figures = false;
static double figures_end = 0;	/* the frame's window end, server clock */
static std::string queued_keys;	/* typed while a query was outstanding */

static void
paint()
{
	int			rows, cols;
	std::vector<std::string> lines = frame;

	screen_size(&rows, &cols);
	if (!frame_status.empty())
		lines.insert(lines.begin() + std::min<size_t>(1, lines.size()), "\x1b[7m" + fit(frame_status, cols) + "\x1b[m");

	std::string out = "\x1b[H";

	for (int i = 0; i < (int) lines.size() && i < rows; i++)
	{
		out += (lines[i].compare(0, 2, "\x1b[") == 0 ? lines[i] : fit(lines[i], cols)) + "\x1b[K";
		if (i + 1 < rows && i + 1 < (int) lines.size())
			out += "\r\n";
	}
	out += "\x1b[J";
	fputs(out.c_str(), stdout);
	fflush(stdout);
}

/*
 * While the server has not answered: q leaves at once (the query is
 * cancelled), other keys wait for the answer, and a reading later than its
 * interval says so over the frame it leaves stale.
 */
static void
watch_reading(double waited, bool ready)
{
	char		key;

	while (ready && read(STDIN_FILENO, &key, 1) == 1)
	{
		if (key == 'q' || key == 'Q')
			stop_now();
		queued_keys += key;
	}

	std::string status;

	if (waited >= top_interval)
		status = format("waiting for the server for %.0f s · %s", waited,
						have_figures ? ("stale: the figures below end at " + clock_text(figures_end)).c_str()
						: "no figures yet");
	if (status != frame_status || redraw)
	{
		redraw = 0;
		frame_status = status;
		paint();
	}
}

/* the title's word on a window short against the merges */
static std::string
short_mark(const Window &w)
{
	double		u = window_uncertainty(w);

	return u > 5 ? format(" (short: up to ~%.0f %% off)", std::min(u, 100.0)) : "";
}

static void
draw(Server &server, View &view, const Snapshot *older, const Snapshot *newer,
	 double window, const std::string &note)
{
	int			rows, cols;
	std::vector<std::string> lines;

	screen_size(&rows, &cols);
	view.columns = cols;
	if (newer == nullptr)
	{
		lines.push_back(format("qzws top · %s · measuring the first %g s window...",
							   printable(view.server).c_str(), top_interval));
		if (!note.empty())
			lines.push_back(note);
	}
	else
	{
		Window		w = make_window(older, *newer, view.grouping, view.with_idle);
		std::vector<std::string> head = header_lines(view, w);
		bool		growing = w.seconds() < window - top_interval / 2 && !w.reset_inside;

		lines.push_back(format("qzws top · %s · window %.1f s%s%s to %s · waiting %.2f sessions (non-idle)",
							   printable(view.server).c_str(), w.seconds(),
							   growing ? format(" (growing to %.0f s)", window).c_str() : "",
							   short_mark(w).c_str(), clock_text(w.end).c_str(),
							   w.seconds() > 0 ? w.nonidle_wait() / 1000 / w.seconds() : 0.0));
		for (size_t i = 2; i < head.size(); i++)
			lines.push_back(head[i]);
		lines.push_back(format("keys: g grouping (by %s) · i idle waits (%s) · q quit%s%s",
							   grouping_name(view.grouping), view.with_idle ? "shown" : "hidden",
							   note.empty() ? "" : " · ", note.c_str()));
		lines.push_back("");

		/* the longest waits going on, in a panel of their own: a pile-up shows as it happens */
		if (w.has_in_progress)
		{
			size_t		panel = (size_t) std::max(1, std::min(5, (rows - (int) lines.size()) / 4));

			fill_in_progress_texts(server, w, panel);
			std::vector<std::string> now = in_progress_lines(w, 0, panel, cols);

			if (now.empty())
				now.push_back("(no waits in progress)");
			for (const std::string &l : now)
				lines.push_back(l);
			lines.push_back("");
		}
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
		have_figures = true;
		figures_end = w.end;
	}
	frame = lines;
	paint();
}

/* A key of top's; true for q */
static bool
take_key(char key, View &view, std::string *note)
{
	if (key == 'q' || key == 'Q')
		return true;
	if (key == 'g')
	{
		note->clear();
		/* by database and user where the records carry them */
		view.grouping = view.grouping == Grouping::event ? Grouping::query
			: view.grouping == Grouping::query ? Grouping::backend
			: view.grouping == Grouping::backend && view.owners ? Grouping::database
			: view.grouping == Grouping::database ? Grouping::user : Grouping::event;
		if (view.grouping == Grouping::query && view.ids_hidden)
		{
			*note = "no grouping by query: query ids are hidden";
			view.grouping = Grouping::backend;
		}
	}
	else if (key == 'i')
		view.with_idle = !view.with_idle;
	return false;
}

/*
 * The readings top keeps: by query its window is longer than the
 * interval, so that the merges' batches do not sway the shares.
 */
static double
window_of(const View &view, double interval, double query_window)
{
	return view.grouping == Grouping::query ? std::max(interval, query_window) : interval;
}

static const Snapshot *
window_start(const std::deque<Snapshot> &readings, double window, double interval)
{
	const Snapshot *older = &readings.front();

	for (const Snapshot &s : readings)
		if (&s != &readings.back() && s.at <= readings.back().at - window + interval / 2)
			older = &s;
	return older;
}

int
run_top(Server &server, View view, double interval, double query_window)
{
	if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
		die("top needs a terminal: use qzws report elsewhere");
	asked_limit = view.limit;
	top_interval = interval;
	take_terminal();

	std::deque<Snapshot> readings;
	std::string note,
				failure;
	double		keep = std::max(interval, query_window);

	frame = {format("qzws top · %s · reading the server's statistics...", printable(view.server).c_str())};
	paint();
	watch_queries(STDIN_FILENO, watch_reading);
	for (bool quit = false; !quit;)
	{
		/* keys typed while the server had not answered */
		while (!queued_keys.empty() && !quit)
		{
			quit = take_key(queued_keys[0], view, &note);
			queued_keys.erase(0, 1);
		}
		if (quit)
			break;
		auto		redraw_now = [&]() {
			std::string n = failure.empty() ? note : note.empty() ? failure : note + " · " + failure;

			if (readings.size() < 2)
				draw(server, view, nullptr, nullptr, 0, n);
			else
				draw(server, view, window_start(readings, window_of(view, interval, query_window), interval),
					 &readings.back(), window_of(view, interval, query_window), n);
		};

		if (!readings.empty() || !failure.empty())
			redraw_now();
		double		due = seconds_now() + (readings.empty() && failure.empty() ? 0 : interval);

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
			if (key && take_key(key, view, &note))
			{
				quit = true;
				break;
			}
			if (key || redraw)
			{
				redraw = 0;
				redraw_now();
			}
		}
		if (quit)
			break;

		Snapshot	s;

		std::string why;

		if (!try_read_snapshot(server, &s, &why))
		{
			const std::string cut = "canceling statement due to ";

			if (why.compare(0, cut.size(), cut) == 0)
				why.erase(0, cut.size());
			failure = format("reading given up at --timeout %g s (%s); trying again",
							 query_timeout_seconds(), why.c_str());
		}
		else
		{
			failure.clear();
			readings.push_back(s);
			/* those no window needs any more */
			while (readings.size() > 2 && readings[1].at <= readings.back().at - keep + interval / 2)
				readings.pop_front();
		}
		frame_status.clear();
		redraw = 0;
	}
	watch_queries(-1, nullptr);
	restore_terminal();
	return 0;
}
