/*
 * qzws: the top wait states of a server running qz_wait_states.
 *
 *   qzws report   two readings an interval apart, and what was waited on
 *                 between them: a table, JSON, SVG charts
 *   qzws top      the same window, live
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <getopt.h>
#include <langinfo.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "qzws.h"

#ifndef QZWS_VERSION
#error "QZWS_VERSION is set by the Makefile, from the extension's control file"
#endif

// There is one slot: setting a new function replaces the one before, it does not stack on it.
static void (*cleanup_fn)() = nullptr;

void
set_cleanup(void (*cleanup)())
{
	cleanup_fn = cleanup;
}

void
run_cleanup()
{
	// The slot is emptied before the call, so a cleanup runs once only, even if it leads back here
	// through die.
	void		(*fn)() = cleanup_fn;

	cleanup_fn = nullptr;
	if (fn)
		fn();
}

// Does not return. The cleanup runs first, so the message does not land on a half-drawn status
// line.
void
die(const std::string &message)
{
	run_cleanup();
	/* messages carry the server's and libpq's texts */
	fprintf(stderr, "qzws: %s\n", printable(message).c_str());
	exit(EXIT_ERROR);
}

static const char connection_help[] =
	"Connection (as psql: a conninfo string or URI, PG* variables, ~/.pgpass):\n"
	"  -d, --dbname=CONNINFO    database name or connection string\n"
	"  -h, --host=HOST          server host or socket directory\n"
	"  -p, --port=PORT          server port\n"
	"  -U, --username=USER      user name\n"
	"  -w, --no-password        never prompt for a password\n"
	"  -W, --password           prompt for a password before connecting\n";

static const char exit_help[] =
	"Exit status:\n"
	"  0       done\n"
	"  1       an error: the connection, the server, the extension, a file\n"
	"  2       a wrong command, option or argument\n";
// Kept apart from exit_help because the help of top leaves it out.
static const char exit_signal_help[] =
	"  128+N   report stopped by signal N (Ctrl-C, SIGTERM, SIGHUP) before it\n"
	"          printed: 130 for Ctrl-C\n";

static void
usage(FILE *out)
{
	fputs("qzws shows what a server running qz_wait_states waited on.\n"
		  "\n"
		  "Usage:\n"
		  "  qzws report [OPTION]... [CONNINFO]   the top wait states of a window\n"
		  "  qzws top [OPTION]... [CONNINFO]      the same, live\n"
		  "  qzws --version [CONNECTION OPTION]... [CONNINFO]\n"
		  "                                       the versions of qzws, and with a\n"
		  "                                       connection those of the server\n"
		  "  qzws COMMAND --help                  the options of report or top\n"
		  "\n", out);
	fputs(exit_help, out);
	fputs(exit_signal_help, out);
	fputs("\nSee also the manual page qzws(1).\n", out);
}

static void
usage_report(FILE *out)
{
	fputs("Usage: qzws report [OPTION]... [CONNINFO]\n"
		  "\n"
		  "Reads the statistics of qz_wait_states twice, an interval apart, and prints\n"
		  "the top wait states of that window, most waited first.\n"
		  "\n", out);
	fputs(connection_help, out);
	fputs("\n"
		  "What to show:\n"
		  "  -i, --interval=SECONDS   window length (default 30)\n"
		  "      --once               since the last reset, at once\n"
		  "      --since=TIME         a past window from the server's history, at once\n"
		  "      --until=TIME         the past window's end (default: now)\n"
		  "  -g, --by=GROUPING        event (the default), query, backend, database or user\n"
		  "                           (by query: each query's time split into its waits too)\n"
		  "      --only-database=NAME only the waits in database NAME (repeat for more)\n"
		  "      --only-role=NAME     only the waits of statements run as role NAME (repeat\n"
		  "                           for more)\n"
		  "  -a, --idle               include idle waits (ClientRead, main loops, sleeps)\n"
		  "  -n, --limit=N            wait states shown (default 15; 0: all)\n"
		  "      --own                by query: qzws's own statements too\n"
		  "\n"
		  "Output:\n"
		  "      --json               JSON instead of the table\n"
		  "      --svg=FILE           a bar chart of wait time per state\n"
		  "      --histogram-svg=FILE the distribution of each top state's waits\n"
		  "      --title=TEXT         title of the bar chart\n"
		  "      --timeline-svg=FILE  wait time per second by class, per sample of the history\n"
		  "\n"
		  "Other:\n"
		  "      --timeout=SECONDS    give up a query of qzws's that waits longer, behind\n"
		  "                           a lock or a busy server (default 5; 0: never)\n"
		  "  -V, --version            the versions, and with a connection the server's\n"
		  "      --help               this help\n"
		  "\n", out);
	fputs(time_forms_help, out);
	fputs("\n"
		  "By database, by user and --only-database, --only-role need the server's\n"
		  "qz_wait_states.track_database_user on; the user of a wait is the role\n"
		  "pg_stat_statements keys its statement by.\n"
		  "\n"
		  "Figures: waiting is wait time per second (the average number of sessions\n"
		  "waiting); share_% its part of all non-idle wait time; p50/p95/p99 are\n"
		  "estimated within a histogram bucket, where the server keeps histograms.\n"
		  "\n", out);
	fputs(exit_help, out);
	fputs(exit_signal_help, out);
}

static void
usage_top(FILE *out)
{
	fputs("Usage: qzws top [OPTION]... [CONNINFO]\n"
		  "\n"
		  "Shows the top wait states of the last seconds, redrawn in place, on a\n"
		  "terminal, and above them the longest waits in progress.\n"
		  "\n", out);
	fputs(connection_help, out);
	fputs("\n"
		  "What to show:\n"
		  "  -i, --interval=SECONDS   redraw interval and window length (default 2; by\n"
		  "                           query the window is 30 s unless -i is given)\n"
		  "  -g, --by=GROUPING        event (the default), query, backend, database or user\n"
		  "      --only-database=NAME only the waits in database NAME (repeat for more)\n"
		  "      --only-role=NAME     only the waits of statements run as role NAME (repeat\n"
		  "                           for more)\n"
		  "  -a, --idle               include idle waits (ClientRead, main loops, sleeps)\n"
		  "  -n, --limit=N            most wait states shown (default: what fits)\n"
		  "      --own                by query: qzws's own statements too\n"
		  "\n"
		  "Other:\n"
		  "      --timeout=SECONDS    give up a reading that waits longer, behind a lock\n"
		  "                           or a busy server, and try again (default 5; 0: never)\n"
		  "  -V, --version            the versions, and with a connection the server's\n"
		  "      --help               this help\n"
		  "\n"
		  "Keys: g switches the grouping, i shows or hides idle waits, q quits, also\n"
		  "while a reading waits for the server (it is cancelled); Ctrl-C, SIGTERM and\n"
		  "SIGHUP quit too, and Ctrl-Z suspends, all leaving the terminal as it was.\n"
		  "\n", out);
	fputs(exit_help, out);
}

static double
parse_seconds(const char *s)
{
	char	   *end;
	double		v = strtod(s, &end);

	// The empty text is tested by itself, since strtod then leaves end at the terminating zero as
	// after a full parse. !(v > 0) rather than v <= 0 also refuses "nan", for which every
	// comparison is false; "inf" fails the upper bound of a day.
	if (*s == '\0' || *end != '\0' || !(v > 0) || v > 86400)
	{
		fprintf(stderr, "qzws: invalid interval \"%s\": give seconds, more than 0\n", s);
		exit(EXIT_USAGE);
	}
	return v;
}

// Describes the forms that parse_time_arg accepts; a form added or dropped there needs the same
// change here.
const char	time_forms_help[] =
	"Times (--since, --until) are read in the time zone qzws prints, TZ's:\n"
	"  2027-01-04 09:30:00     a date and time (also with T, seconds and a fraction\n"
	"                          optional); a trailing Z, UTC, +02, +0200 or -05:00\n"
	"                          names another offset\n"
	"  2027-01-04              that day's midnight\n"
	"  09:30:00, 09:30         the latest such time of day, as the header prints it\n"
	"  -1 hour, -90 s, -1 h 30 min   back from now (s, min, h, d and their words)\n"
	"  now, today, yesterday   today and yesterday: their midnight\n";

static double
parse_timeout(const char *s)
{
	char	   *end;
	double		v = strtod(s, &end);

	// Differs from parse_seconds in that 0 is allowed and means no timeout. Without the test for
	// an empty text, --timeout= would be read as that 0.
	if (*s == '\0' || *end != '\0' || !(v >= 0) || v > 86400)
	{
		fprintf(stderr, "qzws: invalid timeout \"%s\": give seconds, 0 for none\n", s);
		exit(EXIT_USAGE);
	}
	return v;
}

// Exits on text that cannot be read, so a partly filled TimeArg never reaches the caller.
static TimeArg
parse_time(const char *option, const char *s)
{
	TimeArg		t;

	if (!parse_time_arg(s, &t))
	{
		fprintf(stderr, "qzws: invalid time \"%s\" for %s: try \"2027-01-04 09:30:00\", \"09:30\" or \"-1 hour\"; "
				"see \"qzws report --help\"\n", printable(s).c_str(), option);
		exit(EXIT_USAGE);
	}
	return t;
}

// A clock that changes of the system time do not move, so setting the clock cannot stretch or cut
// a window.
static double
monotonic()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// True while a status line stands on stderr. Both the countdown and the line about a slow reading
// set it, and clear_countdown erases whichever is there.
static bool countdown_shown = false;

static void
clear_countdown()
{
	if (countdown_shown)
		fputs("\r\x1b[K", stderr);
	countdown_shown = false;
}

/*
 * Wait out the window, with a line that counts down on a terminal; a stop
 * signal ends the program at once.
 */
static void
wait_window(double seconds)
{
	bool		tty = isatty(STDERR_FILENO);
	// The end is fixed once and the time left is taken from it in each round, so the delays of
	// waking and printing do not add up.
	double		end = monotonic() + seconds;

	// Registered before the first line is drawn, so that leaving through die also wipes it.
	set_cleanup(clear_countdown);
	for (;;)
	{
		double		left = end - monotonic();

		if (left <= 0)
			break;
		if (tty)
		{
			fprintf(stderr, "\rqzws: measuring a %.0f s window, %.0f s to go \x1b[K", seconds, left);
			countdown_shown = true;
		}
		// Sleeps to the next whole second left: at 29.4 the cast gives 29 and the nap is 0.4. At
		// exactly 29.0 the 0.001 makes the cast give 28, for a nap of 1 s; without it the nap
		// would be 0 and the loop would come round at once.
		double		nap = left < 1 ? left : left - (int) (left - 0.001);
		struct pollfd pfd = {wake_fd(), POLLIN, 0};

		// The added millisecond makes up for the cast's rounding down, so poll does not return
		// just short of the mark. The descriptor has to be drained after a wake-up, or the next
		// poll would return immediately.
		if (poll(&pfd, 1, (int) (nap * 1000) + 1) > 0)
			drain_wake();
		// Checked in every round, whether poll timed out, saw the descriptor or was interrupted by
		// a signal.
		if (stop_signal())
			stop_now();
	}
	run_cleanup();
}

/*
 * A reading that the server does not answer at once: on a terminal, a line
 * says what qzws waits for, and since when.
 */
static const char *reading_what = "";

static void
watch_report_reading(double waited, bool)
{
	// Quick answers stay silent; only a wait of half a second or more gets a line, which is then
	// redrawn in place with the seconds waited.
	if (waited < 0.5)
		return;
	set_cleanup(clear_countdown);
	fprintf(stderr, "\rqzws: waiting for the server for %.0f s: %s \x1b[K", waited, reading_what);
	countdown_shown = true;
}

// Names the reading before it starts, because watch_report_reading prints that name while the
// query runs, and wipes the line once the answer is in.
static Snapshot
report_reading(Server &server, const char *what)
{
	reading_what = what;

	Snapshot	s = read_snapshot(server);

	run_cleanup();
	return s;
}

/* qzws --version: this program's, and with a connection the server's */
static int
print_version(bool connect, const std::vector<std::string> &keys,
			  const std::vector<std::string> &values, PasswordPrompt prompt, const std::string &user)
{
	printf("qzws (qz_wait_states) %s\n", QZWS_VERSION);
	// Flushed before connecting, so this line comes out ahead of a password prompt or a connection
	// error even when stdout is a pipe.
	fflush(stdout);
	if (!connect)
		return EXIT_OK;

	Server		server = connect_server(keys, values, prompt, user, false);
	// The subselects give null where the extension is not created or not installed, so the query
	// works in a database without it.
	PGresult   *res = run(server,
						  "SELECT pg_catalog.current_setting('server_version'),"
						  "       (SELECT extversion FROM pg_catalog.pg_extension"
						  "         WHERE extname = 'qz_wait_states'),"
						  "       (SELECT default_version FROM pg_catalog.pg_available_extensions()"
						  "         WHERE name = 'qz_wait_states')");
	// The values are copied into strings because PQclear frees the memory that PQgetvalue points
	// to. The null tests must come before it too: a null reads as an empty text.
	std::string server_version = PQgetvalue(res, 0, 0);
	bool		created = !PQgetisnull(res, 0, 1),
				available = !PQgetisnull(res, 0, 2);
	std::string created_version = PQgetvalue(res, 0, 1),
				available_version = PQgetvalue(res, 0, 2);

	PQclear(res);
	printf("server %s: PostgreSQL %s\n", printable(server.label).c_str(), printable(server_version).c_str());
	if (created)
		printf("extension qz_wait_states %s in database \"%s\"", printable(created_version).c_str(),
			   printable(PQdb(server.conn)).c_str());
	else
		printf("extension qz_wait_states not created in database \"%s\"", printable(PQdb(server.conn)).c_str());
	if (available)
		printf(" (%s installed on the server)\n", printable(available_version).c_str());
	else
		printf(" (not installed on the server)\n");
	PQfinish(server.conn);
	return EXIT_OK;
}

// Parses the command line completely, then connects, then takes one of four ways: the versions,
// the live display, a past window, or two readings around a wait. Mistakes in the arguments return
// EXIT_USAGE before any connection is made; later failures leave through die.
int
main(int argc, char **argv)
{
	/* the terminal's charset, for what is printable; numbers stay in C */
	setlocale(LC_CTYPE, "");
	ascii_terminal = strcmp(nl_langinfo(CODESET), "UTF-8") != 0;

	if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-?") == 0 ||
		strcmp(argv[1], "help") == 0)
	{
		// With no arguments at all the help is an error message, so it goes to stderr with the
		// usage status; when asked for, it is regular output.
		usage(argc < 2 ? stderr : stdout);
		return argc < 2 ? EXIT_USAGE : EXIT_OK;
	}
	std::string command = argv[1];
	bool		version = command == "--version" || command == "-V";

	if (command != "report" && command != "top" && !version)
	{
		fprintf(stderr, "qzws: unknown command \"%s\": report or top; see \"qzws --help\"\n",
				command.c_str());
		return EXIT_USAGE;
	}

	// Long options without a short form need a value of their own. The 256 keeps them clear of the
	// plain characters: above all '?' + 256 for --help differs from the '?' that getopt_long
	// returns for an invalid option.
	static const struct option options[] = {
		{"dbname", required_argument, nullptr, 'd'},
		{"host", required_argument, nullptr, 'h'},
		{"port", required_argument, nullptr, 'p'},
		{"username", required_argument, nullptr, 'U'},
		{"no-password", no_argument, nullptr, 'w'},
		{"password", no_argument, nullptr, 'W'},
		{"interval", required_argument, nullptr, 'i'},
		{"once", no_argument, nullptr, 'o'},
		{"by", required_argument, nullptr, 'g'},
		{"idle", no_argument, nullptr, 'a'},
		{"limit", required_argument, nullptr, 'n'},
		{"timeout", required_argument, nullptr, 'L' + 256},
		{"json", no_argument, nullptr, 'j'},
		{"svg", required_argument, nullptr, 's'},
		{"histogram-svg", required_argument, nullptr, 'H'},
		{"title", required_argument, nullptr, 't'},
		{"version", no_argument, nullptr, 'V'},
		{"help", no_argument, nullptr, '?' + 256},
		{"since", required_argument, nullptr, 'S' + 256},
		{"until", required_argument, nullptr, 'u' + 256},
		{"timeline-svg", required_argument, nullptr, 'T' + 256},
		{"own", no_argument, nullptr, 'O' + 256},
		{"only-database", required_argument, nullptr, 'D' + 256},
		{"only-role", required_argument, nullptr, 'R' + 256},
		{nullptr, 0, nullptr, 0}
	};
	std::vector<std::string> keys, values;
	std::string conninfo, svg, histogram_svg, title, user;
	std::string timeline_svg;
	TimeArg		since,
				until;
	bool		interval_given = false;
	// The default depends on the command, so this has to follow the reading of argv[1].
	double		interval = command == "top" ? 2 : 30;
	bool		once = false, json = false, by_query = false;
	bool		limit_given = false, connection_given = false;
	PasswordPrompt prompt = PasswordPrompt::when_asked;
	// The last option seen that --version does not accept. It is judged only after the loop,
	// because --version may also stand after the other options.
	std::string not_for_command;
	View		view;
	int			c,
				index;

	// Silences getopt's own messages; the default case below prints one in this program's form.
	opterr = 0;
	// Shifted by one so that the command takes the place of the program name and is not scanned as
	// an argument. All later uses of optind must allow for that shift.
	while ((c = getopt_long(argc - 1, argv + 1, "d:h:p:U:wWi:g:an:V", options, &index)) != -1)
	{
		// Set afresh for each option and examined after the switch: top refuses such an option,
		// while --version only records it.
		const char *report_only = nullptr;

		switch (c)
		{
			case 'd':
				conninfo = optarg;
				connection_given = true;
				break;
			case 'h':
				// keys and values are parallel lists, so each push to one needs its partner in the
				// other.
				keys.push_back("host"), values.push_back(optarg);
				connection_given = true;
				break;
			case 'p':
				keys.push_back("port"), values.push_back(optarg);
				connection_given = true;
				break;
			case 'U':
				keys.push_back("user"), values.push_back(optarg);
				user = optarg;
				connection_given = true;
				break;
			case 'w':
				prompt = PasswordPrompt::never;
				break;
			case 'W':
				prompt = PasswordPrompt::always;
				break;
			case 'i':
				interval = parse_seconds(optarg);
				interval_given = true;
				not_for_command = "--interval";
				break;
			case 'o':
				once = true;
				report_only = "--once";
				break;
			case 'g':
				not_for_command = "--by";
				if (strcmp(optarg, "event") == 0)
					view.grouping = Grouping::event;
				else if (strcmp(optarg, "query") == 0)
					view.grouping = Grouping::query, by_query = true;
				else if (strcmp(optarg, "backend") == 0)
					view.grouping = Grouping::backend;
				else if (strcmp(optarg, "database") == 0)
					view.grouping = Grouping::database;
				else if (strcmp(optarg, "user") == 0)
					view.grouping = Grouping::user;
				else
				{
					fprintf(stderr, "qzws: invalid grouping \"%s\": event, query, backend, database or user\n",
							printable(optarg).c_str());
					return EXIT_USAGE;
				}
				break;
			case 'a':
				view.with_idle = true;
				not_for_command = "--idle";
				break;
			case 'O' + 256:
				own_statements_shown = true;
				break;
			case 'D' + 256:
				owner_filter.database_names.push_back(optarg);
				not_for_command = "--only-database";
				break;
			case 'R' + 256:
				owner_filter.role_names.push_back(optarg);
				not_for_command = "--only-role";
				break;
			case 'n':
				{
					char	   *end;
					long		n = strtol(optarg, &end, 10);

					// The upper limit keeps the cast to int in range. A number too large for long
					// comes back from strtol as the largest long and is refused by the same test.
					if (*optarg == '\0' || *end != '\0' || n < 0 || n > 100000)
					{
						fprintf(stderr, "qzws: invalid limit \"%s\"\n", optarg);
						return EXIT_USAGE;
					}
					view.limit = (int) n;
					limit_given = true;
					not_for_command = "--limit";
				}
				break;
			case 'j':
				json = true;
				report_only = "--json";
				break;
			case 's':
				svg = optarg;
				report_only = "--svg";
				break;
			case 'H':
				histogram_svg = optarg;
				report_only = "--histogram-svg";
				break;
			case 't':
				title = optarg;
				report_only = "--title";
				break;
			case 'V':
				version = true;
				break;
			case 'S' + 256:
				since = parse_time("--since", optarg);
				report_only = "--since";
				break;
			case 'u' + 256:
				until = parse_time("--until", optarg);
				report_only = "--until";
				break;
			case 'L' + 256:
				set_query_timeout(parse_timeout(optarg));
				not_for_command = "--timeout";
				break;
			case 'T' + 256:
				timeline_svg = optarg;
				report_only = "--timeline-svg";
				break;
			case '?' + 256:
				if (command == "report")
					usage_report(stdout);
				else if (command == "top")
					usage_top(stdout);
				else
					usage(stdout);
				return EXIT_OK;
			default:
				// argv[optind] is element optind - 1 of the shifted array.
				fprintf(stderr, "qzws: invalid option \"%s\": try \"qzws %s --help\"\n", argv[optind],
						version && command != "report" && command != "top" ? "" : command.c_str());
				return EXIT_USAGE;
		}
		if (report_only && command == "top")
		{
			fprintf(stderr, "qzws: %s is an option of report, not of top: try \"qzws top --help\"\n",
					report_only);
			return EXIT_USAGE;
		}
		// Only --version remains here, since top has already returned above.
		if (report_only && command != "report")
			not_for_command = report_only;
	}
	/* optind counts from argv + 1 */
	if (optind < argc - 1)
	{
		// For "qzws report -a postgres" optind ends at 2 in the shifted array, so the name is
		// argv[3]. It replaces what --dbname gave.
		conninfo = argv[optind + 1];
		connection_given = true;
	}
	if (optind + 1 < argc - 1)
	{
		fprintf(stderr, "qzws: too many arguments\n");
		return EXIT_USAGE;
	}
	// A timeline chart is drawn from the samples, so --timeline-svg alone selects the history too;
	// without --since the window is then all that it holds.
	bool		from_history = since.given || until.given || !timeline_svg.empty();

	if (from_history && (once || interval_given))
	{
		fprintf(stderr, "qzws: --since, --until and --timeline-svg read the history: no --once or --interval with them\n");
		return EXIT_USAGE;
	}

	/* the conninfo comes first, so that the options override it as in psql */
	if (!conninfo.empty())
	{
		// Both lists take the new entry at the front, which keeps the pairs aligned.
		keys.insert(keys.begin(), "dbname");
		values.insert(values.begin(), conninfo);
	}
	if (version)
	{
		// "qzws report --version" skips this test: there, options of report are accepted and have
		// no effect on what is printed.
		if (command != "report" && command != "top" && !not_for_command.empty())
		{
			fprintf(stderr, "qzws: %s is not an option of --version, which takes connection options only\n",
					not_for_command.c_str());
			return EXIT_USAGE;
		}
		return print_version(connection_given, keys, values, prompt, user);
	}

	Server		server = connect_server(keys, values, prompt, user);

	check_timing(server);
	view.server = server.label;
	view.histograms = server.has_histogram;
	view.ids_hidden = !server.query_ids_visible;
	view.own_ids_only = server.own_ids_only;
	view.owners = owners_tracked(server);
	// Stops here, with the option's name, rather than after a window's wait.
	if (view.grouping == Grouping::database || view.grouping == Grouping::user)
		need_owners(server, std::string("--by ") + grouping_name(view.grouping));
	// Has to stand between connecting and the first reading, since read_history tests its rows
	// against this filter.
	resolve_owner_filter(server);
	if (view.ids_hidden && by_query)
		die(format("query ids are hidden from role \"%s\" (it lacks the privileges of pg_read_all_stats): "
				   "group by event or backend, or grant it pg_read_all_stats", server.role.c_str()));

	// Called before the first reading of either command. top needs it whatever --by says, because
	// its g key can switch to the grouping by query later.
	if (by_query || command == "top")
		start_query_times(server);
	if (command == "top")
	{
		// Without --limit, top shows as many states as fit, which 0 stands for here; the default
		// of report must not cap it.
		if (!limit_given)
			view.limit = 0;
		/* long enough by query that the merges sway its shares by a few percent */
		return run_top(server, view, interval, interval_given ? interval : 30 * MERGE_INTERVAL);
	}
	// Reached by report only, top having returned above. Without a terminal no watcher is set, so
	// no control sequences end up in a log file.
	if (isatty(STDERR_FILENO))
		watch_queries(-1, watch_report_reading);
	if (from_history)
	{
		reading_what = "reading the history";
		return report_history(server, view, since, until, json, svg, histogram_svg,
							  timeline_svg, title);
	}

	// Stays empty with --once; make_window and add_query_times then get a null pointer in its
	// place and must not be given this one.
	Snapshot	before;

	if (!once)
	{
		// The wait lies between the two readings, so the window runs from one to the other and is
		// a little longer than the interval when the server is slow to answer.
		before = report_reading(server, "reading the statistics at the window's start");
		wait_window(interval);
	}
	Snapshot	after = report_reading(server, once ? "reading the statistics"
									   : "reading the statistics at the window's end");
	Window		w = make_window(once ? nullptr : &before, after, view.grouping, view.with_idle);

	// Query texts come from the server, so this and the texts of the waits in progress must be
	// filled in before PQfinish.
	if (view.grouping == Grouping::query)
	{
		fill_query_texts(server, w, view.limit);
		add_query_times(server, once ? nullptr : &before, after, w, view.limit);
	}
	// JSON gets the texts of up to 200 waits in progress, the printed report those of 20, the same
	// figure as in_progress_lines is given below.
	fill_in_progress_texts(server, w, json ? 200 : 20);
	PQfinish(server.conn);

	std::string short_note = short_window_note(w);

	if (json)
	{
		print_json(stdout, view, w);
		// Sent to stderr, as stdout must stay valid JSON; the table's branch prints the same note
		// among its lines.
		if (!short_note.empty())
			fprintf(stderr, "qzws: %s\n", short_note.c_str());
	}
	else
	{
		for (const std::string &l : header_lines(view, w))
			printf("%s\n", l.c_str());
		if (!short_note.empty())
			printf("%s\n", short_note.c_str());
		printf("\n");
		for (const std::string &l : table_lines(view, w))
			printf("%s\n", l.c_str());
		for (const std::string &l : query_time_lines(view, w))
			printf("%s\n", l.c_str());
		std::vector<std::string> now = in_progress_lines(w, 1000, 20, 0);

		// The blank line belongs to the section on waits in progress and is left out with it.
		if (!now.empty())
			printf("\n");
		for (const std::string &l : now)
			printf("%s\n", l.c_str());
	}

	/* the bar chart is of the waits that ended: groups of waits in progress only have none */
	Window		ended = w;

	// Done on a copy, because the histogram chart and the query time chart still take the full
	// window. remove_if only moves the kept groups to the front; erase then cuts off the rest.
	ended.groups.erase(std::remove_if(ended.groups.begin(), ended.groups.end(),
									  [](const Group &g) { return g.calls == 0; }),
					   ended.groups.end());
	// The negation covers the whole choice: a failure of either chart ends in die. The chart of
	// query times is drawn only where such times were wanted and no reason for their absence was
	// recorded, otherwise the bar chart.
	if (!svg.empty() && !(w.queries.wanted && w.queries.unavailable.empty()
						  ? write_query_time_chart(svg, view, w, title)
						  : write_bar_chart(svg, view, ended, title)))
		die("cannot write " + svg + ": " + strerror(errno));
	if (!histogram_svg.empty() && !write_histogram_chart(histogram_svg, view, w, ""))
		die("cannot write " + histogram_svg + ": " + strerror(errno));
	return EXIT_OK;
}
