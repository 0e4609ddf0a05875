/*
 * qzws: the top wait states of a server running qz_wait_states.
 *
 *   qzws report   two readings an interval apart, and what was waited on
 *                 between them: a table, JSON, SVG charts
 *   qzws top      the same window, live
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include "qzws.h"

static void (*cleanup_fn)() = nullptr;

void
set_cleanup(void (*cleanup)())
{
	cleanup_fn = cleanup;
}

void
die(const std::string &message)
{
	if (cleanup_fn)
		cleanup_fn();
	fprintf(stderr, "qzws: %s\n", message.c_str());
	exit(1);
}

static void
usage(FILE *out)
{
	fputs("Usage: qzws report [OPTION]... [CONNINFO]\n"
		  "       qzws top [OPTION]... [CONNINFO]\n"
		  "\n"
		  "Shows what a server running qz_wait_states waited on: report reads its\n"
		  "statistics twice, an interval apart, and prints the top wait states of that\n"
		  "window; top shows the window of the last seconds, live.\n"
		  "\n"
		  "Connection (as psql: a conninfo string or URI, PG* variables, ~/.pgpass):\n"
		  "  -d, --dbname=CONNINFO    database name or connection string\n"
		  "  -h, --host=HOST          server host or socket directory\n"
		  "  -p, --port=PORT          server port\n"
		  "  -U, --username=USER      user name\n"
		  "\n"
		  "What to show:\n"
		  "  -i, --interval=SECONDS   window length (report: 30, top: 2)\n"
		  "      --once               report since the last reset, at once\n"
		  "  -g, --by=GROUPING        event (the default), query or backend\n"
		  "                           (by query: each query's time split into its waits too)\n"
		  "  -a, --idle               include idle waits (ClientRead, main loops, sleeps)\n"
		  "  -n, --limit=N            wait states shown (default 15; 0: all)\n"
		  "\n"
		  "Output of report:\n"
		  "      --json               JSON instead of the table\n"
		  "      --svg=FILE           a bar chart of wait time per state\n"
		  "      --histogram-svg=FILE the distribution of each top state's waits\n"
		  "      --title=TEXT         title of the bar chart\n"
		  "\n"
		  "top's keys: g switches the grouping, i shows or hides idle waits, q quits.\n"
		  "Figures: waiting is wait time per second (the average number of sessions\n"
		  "waiting); share_% its part of all non-idle wait time; p50/p95/p99 are\n"
		  "estimated within a histogram bucket, where the server keeps histograms.\n",
		  out);
}

static double
parse_seconds(const char *s)
{
	char	   *end;
	double		v = strtod(s, &end);

	if (*s == '\0' || *end != '\0' || !(v > 0) || v > 86400)
	{
		fprintf(stderr, "qzws: invalid interval \"%s\": give seconds, more than 0\n", s);
		exit(2);
	}
	return v;
}

static double
monotonic()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Sleep out the window, with a line that counts down on a terminal. */
static void
wait_window(double seconds)
{
	bool		tty = isatty(STDERR_FILENO);
	double		end = monotonic() + seconds;

	for (;;)
	{
		double		left = end - monotonic();

		if (left <= 0)
			break;
		if (tty)
			fprintf(stderr, "\rqzws: measuring a %.0f s window, %.0f s to go \x1b[K", seconds, left);
		double		nap = left < 1 ? left : left - (int) (left - 0.001);

		usleep((useconds_t) (nap * 1e6));
	}
	if (tty)
		fputs("\r\x1b[K", stderr);
}

int
main(int argc, char **argv)
{
	if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0)
	{
		usage(argc < 2 ? stderr : stdout);
		return argc < 2 ? 2 : 0;
	}
	std::string command = argv[1];

	if (command != "report" && command != "top")
	{
		fprintf(stderr, "qzws: unknown command \"%s\": report or top\n", command.c_str());
		return 2;
	}

	static const struct option options[] = {
		{"dbname", required_argument, nullptr, 'd'},
		{"host", required_argument, nullptr, 'h'},
		{"port", required_argument, nullptr, 'p'},
		{"username", required_argument, nullptr, 'U'},
		{"interval", required_argument, nullptr, 'i'},
		{"once", no_argument, nullptr, 'o'},
		{"by", required_argument, nullptr, 'g'},
		{"idle", no_argument, nullptr, 'a'},
		{"limit", required_argument, nullptr, 'n'},
		{"json", no_argument, nullptr, 'j'},
		{"svg", required_argument, nullptr, 's'},
		{"histogram-svg", required_argument, nullptr, 'H'},
		{"title", required_argument, nullptr, 't'},
		{"help", no_argument, nullptr, '?' + 256},
		{nullptr, 0, nullptr, 0}
	};
	std::vector<std::string> keys, values;
	std::string conninfo, svg, histogram_svg, title;
	double		interval = command == "top" ? 2 : 30;
	bool		once = false, json = false, by_query = false;
	View		view;
	int			c;

	opterr = 0;
	while ((c = getopt_long(argc - 1, argv + 1, "d:h:p:U:i:g:an:", options, nullptr)) != -1)
	{
		switch (c)
		{
			case 'd':
				conninfo = optarg;
				break;
			case 'h':
				keys.push_back("host"), values.push_back(optarg);
				break;
			case 'p':
				keys.push_back("port"), values.push_back(optarg);
				break;
			case 'U':
				keys.push_back("user"), values.push_back(optarg);
				break;
			case 'i':
				interval = parse_seconds(optarg);
				break;
			case 'o':
				once = true;
				break;
			case 'g':
				if (strcmp(optarg, "event") == 0)
					view.grouping = Grouping::event;
				else if (strcmp(optarg, "query") == 0)
					view.grouping = Grouping::query, by_query = true;
				else if (strcmp(optarg, "backend") == 0)
					view.grouping = Grouping::backend;
				else
				{
					fprintf(stderr, "qzws: invalid grouping \"%s\": event, query or backend\n", optarg);
					return 2;
				}
				break;
			case 'a':
				view.with_idle = true;
				break;
			case 'n':
				{
					char	   *end;
					long		n = strtol(optarg, &end, 10);

					if (*optarg == '\0' || *end != '\0' || n < 0 || n > 100000)
					{
						fprintf(stderr, "qzws: invalid limit \"%s\"\n", optarg);
						return 2;
					}
					view.limit = (int) n;
				}
				break;
			case 'j':
				json = true;
				break;
			case 's':
				svg = optarg;
				break;
			case 'H':
				histogram_svg = optarg;
				break;
			case 't':
				title = optarg;
				break;
			case '?' + 256:
				usage(stdout);
				return 0;
			default:
				fprintf(stderr, "qzws: invalid option \"%s\": try \"qzws --help\"\n", argv[optind]);
				return 2;
		}
	}
	/* optind counts from argv + 1 */
	if (optind < argc - 1)
		conninfo = argv[optind + 1];
	if (optind + 1 < argc - 1)
	{
		fprintf(stderr, "qzws: too many arguments\n");
		return 2;
	}
	if (command == "top" && (once || json || !svg.empty() || !histogram_svg.empty()))
	{
		fprintf(stderr, "qzws: --once, --json and the charts are report's\n");
		return 2;
	}

	/* the conninfo comes first, so that the options override it as in psql */
	if (!conninfo.empty())
	{
		keys.insert(keys.begin(), "dbname");
		values.insert(values.begin(), conninfo);
	}
	Server		server = connect_server(keys, values);

	check_timing(server);
	view.server = server.label;
	view.histograms = server.has_histogram;
	view.ids_hidden = !server.query_ids_visible;
	if (view.ids_hidden && by_query)
		die(format("query ids are hidden from role \"%s\" (it lacks the privileges of pg_read_all_stats): "
				   "group by event or backend, or grant it pg_read_all_stats", server.role.c_str()));

	if (by_query || command == "top")
		start_query_times(server);
	if (command == "top")
		return run_top(server, view, interval);

	Snapshot	before;

	if (!once)
	{
		before = read_snapshot(server);
		wait_window(interval);
	}
	Snapshot	after = read_snapshot(server);
	Window		w = make_window(once ? nullptr : &before, after, view.grouping, view.with_idle);

	if (view.grouping == Grouping::query)
	{
		fill_query_texts(server, w, view.limit);
		add_query_times(server, once ? nullptr : &before, after, w, view.limit);
	}
	PQfinish(server.conn);

	if (json)
		print_json(stdout, view, w);
	else
	{
		for (const std::string &l : header_lines(view, w))
			printf("%s\n", l.c_str());
		printf("\n");
		for (const std::string &l : table_lines(view, w))
			printf("%s\n", l.c_str());
		for (const std::string &l : query_time_lines(view, w))
			printf("%s\n", l.c_str());
	}
	if (!svg.empty() && !(w.queries.wanted && w.queries.unavailable.empty()
						  ? write_query_time_chart(svg, view, w, title)
						  : write_bar_chart(svg, view, w, title)))
		die("cannot write " + svg + ": " + strerror(errno));
	if (!histogram_svg.empty() && !write_histogram_chart(histogram_svg, view, w, ""))
		die("cannot write " + histogram_svg + ": " + strerror(errno));
	return 0;
}
