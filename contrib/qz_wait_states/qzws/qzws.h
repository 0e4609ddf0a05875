/*
 * qzws: reports and watches the top wait states of a server that runs
 * qz_wait_states, over a window of time between two readings of its shared
 * statistics.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <libpq-fe.h>

/* Errors: one line on stderr, after the cleanup (the terminal), exit 1. */
[[noreturn]] void die(const std::string &message);
void set_cleanup(void (*cleanup)());
void		run_cleanup();

/* connection.cpp: a connection, and what the server and the role offer */
struct Server
{
	PGconn	   *conn = nullptr;
	std::string label;			/* host:port/database */
	std::string schema;			/* the extension's schema, quoted */
	std::string pgss_schema;	/* pg_stat_statements' schema, quoted; empty
								 * when it cannot be read */
	std::string pgss_missing;	/* and then why */
	bool		has_timing_column = false;
	bool		has_histogram = false;
	bool		has_live = false;	/* qz_wait_states_live: wait time so far */
	bool		has_current = false;	/* qz_wait_states_current */
	bool		query_ids_visible = false;
	bool		own_ids_only = false;	/* visible only on the role's own waits */
	/*
	 * Records by database and role: the columns dbid and userid (extension
	 * 1.4), and qz_wait_states.track_database_user ("on", "off", or empty
	 * where the server has no such setting).
	 */
	bool		has_owner_columns = false;
	std::string track_database_user;
	std::string extension_version;
	std::string role;
	/* how it was made, for a connection to another database */
	std::vector<std::string> keywords;
	std::vector<std::string> values;
};

/* -W: ask before connecting; -w: never; else when the server asks */
enum class PasswordPrompt
{
	when_asked, always, never
};

/* psql's ways: a conninfo string or URI, PG* variables, .pgpass, sslmode */
Server		connect_server(const std::vector<std::string> &keywords,
						   const std::vector<std::string> &values,
						   PasswordPrompt prompt = PasswordPrompt::when_asked,
						   const std::string &user = "", bool inspect = true);
/* Runs a statement; any failure dies with one line. */
PGresult   *run(Server &server, const std::string &sql,
				const std::vector<std::string> &params = {});
/* The same, giving the server's error back; only a lost connection dies. */
PGresult   *submit(Server &server, const std::string &sql,
				   const std::vector<std::string> &params = {});
/*
 * The texts of these query ids from pg_stat_statements, as UTF-8 where
 * their databases' encodings allow (other bytes are kept for the writers to
 * escape); *missing says why there are none, or is empty.
 */
std::map<int64_t, std::string> query_texts(Server &server, const std::string &pgss_schema,
										   const std::vector<int64_t> &ids, std::string *missing);
/* the query ids of the statements qzws sent, explained on first need */
const std::set<int64_t> &own_query_ids(Server &server);
/* qzws's own statements are left out of the tables by query unless this */
extern bool own_statements_shown;
/*
 * Records by database and role: on where the server keeps them; else a
 * use of what (an option) ends the program with the reason, as a usage
 * error.
 */
bool		owners_tracked(const Server &server);
void		need_owners(const Server &server, const std::string &what);

/*
 * --only-database, --only-role: the names asked for, resolved to oids
 * once connected; a record passes when it matches one of each list given.
 */
struct Owner
{
	bool		has_dbid = false;
	uint32_t	dbid = 0;
	bool		has_userid = false;
	uint32_t	userid = 0;
	bool		rest = false;	/* a history row of the keys a sample did not keep */
};

struct OwnerFilter
{
	std::vector<std::string> database_names;
	std::vector<std::string> role_names;
	std::set<uint32_t> dbids;
	std::set<uint32_t> userids;

	bool		active() const { return !database_names.empty() || !role_names.empty(); }
	bool		passes(const Owner &o) const;
};
extern OwnerFilter owner_filter;
void		resolve_owner_filter(Server &server);

/*
 * The names of databases and roles, read again with every reading while
 * records carry them: a database or role without a name (dropped) shows
 * as its oid, a record without one as "(none)".
 */
void		read_owner_names(Server &server);
std::string database_name(const Owner &o);
std::string role_name(const Owner &o);
/* the same for JSON: null without one */
std::string database_json(const Owner &o);
std::string role_json(const Owner &o);

/* A result's field as text ("" for null) and as a number (0 for null) */
std::string value(PGresult *res, int row, int col);
double		number(PGresult *res, int row, int col);
/*
 * --timeout: the server's statement and lock timeout for qzws's own
 * session, seconds (0: none); set before connecting.  A query that passes
 * it fails with timeout_message(); one that gets no answer at all a little
 * after it ends the program.
 */
constexpr double DEFAULT_TIMEOUT = 5;
void		set_query_timeout(double seconds);
double		query_timeout_seconds();
bool		timed_out(PGresult *res);
/* the message for the user, or only the server's reason */
std::string timeout_message(PGresult *res, bool reason_only);
/*
 * While a query waits for the server, watch is called with the seconds it
 * has waited, about four times a second and at once when fd is readable
 * (ready); it may end the program with stop_now().  nullptr: no watcher.
 */
void		watch_queries(int fd, void (*watch) (double waited, bool ready));
/* The first line of a message of libpq's or the server's */
std::string first_line(const char *text);
/* Seconds of the monotonic clock, for deadlines */
double		seconds_now();

/*
 * Stopping: after watch_stop_signals(), SIGINT, SIGTERM and SIGHUP end the
 * program at its next wait (a query in progress is cancelled) with the
 * status set_stop_status() gave, else 128 + the signal.  Waits poll
 * wake_fd() beside what they wait for; handlers of other signals call
 * wake().
 */
void		watch_stop_signals();
void		set_stop_status(int status);
int			stop_signal();
[[noreturn]] void stop_now();
int			wake_fd();
void		wake();
void		drain_wake();

/* snapshot.cpp: one reading of the shared statistics */
struct Record
{
	std::string backend_type;
	Owner		who;
	bool		has_queryid = false;
	int64_t		queryid = 0;
	bool		has_event = false;
	std::string type;
	std::string event;
	bool		idle = false;
	int64_t		calls = 0;
	double		total = 0;
	double		min = 0;
	double		max = 0;
	std::string first_seen;		/* seconds since the epoch, as text */
	double		max_time_at = 0;	/* seconds since the epoch */
};

struct Bucket
{
	double		lower = 0;		/* ms */
	double		upper = 0;		/* ms; none for the open last bucket */
	bool		open = false;
	int64_t		calls = 0;
};
using Histogram = std::map<double, Bucket>;	/* by lower bound */

/* the figures of pg_stat_statements read with a snapshot, where it is readable */
struct Statement
{
	int64_t		calls = 0;
	double		exec = 0;		/* total_exec_time, ms */
	double		plan = 0;		/* total_plan_time, ms */
	std::string since;			/* stats_since, seconds since the epoch, as text */
};

struct Statements
{
	bool		read = false;
	double		stats_reset = 0;
	int64_t		dealloc = 0;
	std::string track;			/* pg_stat_statements.track */
	/* top-level statements by (userid, dbid, queryid) */
	std::map<std::tuple<uint32_t, uint32_t, int64_t>, Statement> rows;
	bool		by_owner = false;	/* the waits carry dbid and userid to join on */
};

/*
 * A key's wait time so far (ms): its record's total and the time of its
 * waits that the processes publish, in progress or not yet merged.
 */
struct LiveRow
{
	Record		key;			/* its identity: the key and first_seen */
	double		wait_time = 0;
};

/* a process now in a wait */
struct InProgress
{
	int			pid = 0;
	std::string backend_type;
	Owner		who;
	bool		has_queryid = false;
	int64_t		queryid = 0;
	std::string query;
	bool		has_event = false;
	std::string type;
	std::string event;
	bool		idle = false;
	double		waiting_ms = 0;
};

struct Snapshot
{
	double		at = 0;			/* server clock, seconds since the epoch */
	double		stats_reset = 0;
	int64_t		dealloc = 0;
	std::vector<Record> records;
	std::map<std::string, Histogram> histograms;	/* by record_key() */
	std::map<std::string, int64_t> unbucketed;	/* waits in no bucket, by key */
	std::set<std::string> unsure;	/* keys whose histogram is of another
									 * instant than their records */
	Statements	statements;
	bool		has_live = false;
	std::vector<LiveRow> live;
	bool		has_current = false;
	std::vector<InProgress> current;	/* longest first */
};

std::string record_key(const Record &r);
Snapshot	read_snapshot(Server &server);
/* The same; false with the server's reason when --timeout cancelled it. */
bool		try_read_snapshot(Server &server, Snapshot *out, std::string *why);
/* Fails with the user's message when timing is off or the module absent. */
void		check_timing(Server &server);

/* window.cpp: the difference of two readings, grouped */
enum class Grouping
{
	event, query, backend, database, user
};
const char *grouping_name(Grouping g);

struct Group
{
	std::string type;			/* shown as type:event */
	std::string event;			/* empty for a wait without an event */
	std::string backend_type;
	Owner		who;			/* by database or user: the one grouped by */
	bool		has_queryid = false;
	int64_t		queryid = 0;
	std::string query;			/* text from pg_stat_statements */
	bool		idle = false;
	int64_t		calls = 0;
	double		total = 0;		/* ms, of the waits that ended */
	double		wait_time = 0;	/* ms waited inside the window, waits in
								 * progress included, where the server
								 * tells; else total */
	double		min = 0;		/* bounds of the window's waits, ms */
	double		max = 0;
	Histogram	hist;
	bool		affected = false;	/* left and re-entered the table */
	bool		hist_unknown = false;	/* some waits in no bucket, or a
										 * histogram not of its reading */
	bool		has_percentiles = false;
	double		p50 = 0, p95 = 0, p99 = 0;
};

/* query_time.cpp: each query's time, split into its waits by class */
struct QueryTime
{
	int64_t		queryid = 0;
	Owner		who;			/* where the waits carry it: the database and role */
	std::string query;
	bool		has_time = false;	/* pg_stat_statements counted it in the window */
	int64_t		calls = 0;
	double		exec = 0;		/* ms */
	double		plan = 0;
	std::map<std::string, double> waits;	/* the leader's, by class, ms */
	double		workers = 0;	/* parallel workers' waits, ms */
	double		idle = 0;		/* idle waits under the query id, ms */
	bool		affected = false;	/* a reset or eviction of either side */

	double		time() const { return exec + plan; }
	double		waited() const;
};

struct QueryTimes
{
	bool		wanted = false; /* grouped by query */
	bool		by_owner = false;	/* a row per query, database and role */
	std::string unavailable;	/* why there are none, one line */
	std::vector<std::string> notes;	/* what the window did to them */
	std::vector<QueryTime> rows;	/* most time first */
};

struct Window
{
	double		start = 0;
	double		end = 0;
	bool		since_reset = false;	/* --once: from the last reset */
	bool		reset_inside = false;	/* a reset between the readings */
	int64_t		evictions = 0;	/* eviction passes inside the window */
	int			lost_states = 0;	/* states evicted and not back */
	double		nonidle_total = 0;	/* ms, all non-idle groups */
	/* by key: the window's wait time less that of its ended waits */
	std::vector<LiveRow> wait_beyond_total;
	bool		has_in_progress = false;	/* the server tells them */
	std::vector<InProgress> in_progress;	/* at the end, longest first */
	std::vector<Group> groups;	/* most waited first */
	QueryTimes	queries;
	std::string texts_missing;	/* why the query texts are not shown */

	double		seconds() const { return end > start ? end - start : 0; }
	/* ms waited inside the window by the non-idle groups, from those it holds */
	double		nonidle_wait() const;
};

Window		make_window(const Snapshot *before, const Snapshot &after,
						Grouping grouping, bool with_idle);
void		sort_groups(Window &w);	/* the order of a window's table */
std::string event_label(const Group &g);

/*
 * Processes merge their waits about once a second, a second's waits at a
 * time: a window's figures are that much uncertain at each end.  The
 * uncertainty in percent, and a note for a window where it is large.
 */
constexpr double MERGE_INTERVAL = 1;
double		window_uncertainty(const Window &w);
std::string short_window_note(const Window &w);

/*
 * A group's p50, p95 and p99 from its histogram of n waits within [lo, hi],
 * and from its total where the histogram holds all its calls.
 */
void		set_percentiles(Group &g, int64_t n, double lo, double hi);

/* history.cpp: a past window, from the samples the server keeps */
struct HistoryRow
{
	double		start = 0;		/* the sample's, seconds since the epoch */
	double		end = 0;
	std::string backend_type;
	Owner		who;
	bool		has_queryid = false;
	int64_t		queryid = 0;
	bool		has_event = false;
	std::string type;
	std::string event;
	bool		idle = false;
	int64_t		calls = 0;
	double		total = 0;		/* ms */
	bool		has_max = false;
	double		max = 0;
	bool		has_min = false;	/* the shortest wait, where the history keeps it */
	double		min = 0;
	bool		has_wait_time = false;	/* ms waited inside the sample */
	double		wait_time = 0;
	bool		kept = false;	/* false: the other keys of an event */
	bool		reset = false;	/* a reset inside the sample */
	int64_t		evictions = 0;	/* eviction passes inside the sample */
	std::vector<int64_t> buckets;	/* 32 buckets and the unbucketed */
};

/*
 * The group of a record of a reading or a row of the history, under the
 * grouping, with the fields that name it set: both windows group alike.
 */
template <typename Row>
Group &
group_of(std::map<std::string, Group> &groups, const Row &r, Grouping grouping)
{
	std::string k = r.has_event ? r.type + ':' + r.event : "-";

	if (grouping == Grouping::query)
		k += '\x1f' + (r.has_queryid ? std::to_string(r.queryid) : std::string("-"));
	else if (grouping == Grouping::backend)
		k += '\x1f' + r.backend_type;
	else if (grouping == Grouping::database)
		k += '\x1f' + (r.who.rest ? std::string("?") : r.who.has_dbid ? std::to_string(r.who.dbid) : std::string("-"));
	else if (grouping == Grouping::user)
		k += '\x1f' + (r.who.rest ? std::string("?") : r.who.has_userid ? std::to_string(r.who.userid) : std::string("-"));

	Group	   &g = groups[k];

	g.type = r.type;
	g.event = r.has_event ? r.event : "";
	g.idle = r.idle;
	if (grouping == Grouping::query)
	{
		g.has_queryid = r.has_queryid;
		g.queryid = r.queryid;
	}
	if (grouping == Grouping::backend)
		g.backend_type = r.backend_type;
	if (grouping == Grouping::database)
	{
		g.who.rest = r.who.rest;
		g.who.has_dbid = r.who.has_dbid;
		g.who.dbid = r.who.dbid;
	}
	if (grouping == Grouping::user)
	{
		g.who.rest = r.who.rest;
		g.who.has_userid = r.who.has_userid;
		g.who.userid = r.who.userid;
	}
	return g;
}

struct History
{
	bool		any = false;	/* the ring holds samples */
	double		ring_start = 0;
	double		ring_end = 0;
	double		since = 0;		/* the window asked for */
	double		until = 0;
	bool		whole = false;	/* no --since: all the ring holds */
	bool		until_given = false;
	double		sample_interval = 0;	/* seconds */
	bool		has_min = false;	/* the samples keep their shortest wait */
	bool		rest_left_out = false;	/* a filter left out rows of the other keys */
	std::vector<HistoryRow> rows;
};

/*
 * --since or --until: an instant (epoch), or seconds back from the server's
 * now.  Parsed before connecting; false for a text of no accepted form.
 */
struct TimeArg
{
	bool		given = false;
	bool		relative = false;
	double		seconds = 0;
	double		epoch = 0;
};
bool		parse_time_arg(const std::string &text, TimeArg *out);
/* the accepted forms, for --help and the messages */
extern const char time_forms_help[];

struct View;
History		read_history(Server &server, const TimeArg &since, const TimeArg &until);
Window		history_window(const History &h, Grouping grouping, bool with_idle,
						   std::vector<std::string> *notes);
int			report_history(Server &server, const View &view, const TimeArg &since,
						   const TimeArg &until, bool json, const std::string &svg,
						   const std::string &histogram_svg, const std::string &timeline_svg,
						   const std::string &title);

/* output.cpp: the table, shared by report and top, and JSON */
struct View
{
	std::string server;
	Grouping	grouping = Grouping::event;
	bool		with_idle = false;
	bool		ids_hidden = false;	/* the role cannot see query ids */
	bool		own_ids_only = false;	/* it sees those of its own waits only */
	bool		owners = false;	/* the records carry databases and roles */
	bool		histograms = false;	/* the server keeps them */
	int			limit = 15;		/* states shown, 0 for all */
	int			columns = 0;	/* the screen's width, 0 for none: query
								 * texts are cut so that the lines fit */
};

std::vector<std::string> header_lines(const View &view, const Window &w);
std::vector<std::string> table_lines(const View &view, const Window &w);
/* the columns for the query texts of a table: most, or what the screen leaves */
size_t		query_room(const View &view, const std::vector<size_t> &width, size_t text_col, size_t most);
void		print_json(FILE *out, const View &view, const Window &w);
void		fill_query_texts(Server &server, Window &w, int limit);

/* svg.cpp: the charts */
bool		write_bar_chart(const std::string &path, const View &view,
							const Window &w, const std::string &title);
bool		write_histogram_chart(const std::string &path, const View &view,
								  const Window &w, const std::string &title);
bool		write_timeline_chart(const std::string &path, const View &view,
								 const History &h, const Window &w, const std::string &title);

/* query_time.cpp: pg_stat_statements beside the waits */
void		start_query_times(Server &server);
void		read_statements(Server &server, Snapshot &s);
void		add_query_times(Server &server, const Snapshot *before, const Snapshot &after,
							Window &w, int limit);
std::vector<std::string> query_time_lines(const View &view, const Window &w);
void		print_query_times_json(FILE *out, const View &view, const Window &w);
bool		write_query_time_chart(const std::string &path, const View &view,
								   const Window &w, const std::string &title);

/*
 * The waits in progress at a window's end: their texts, and lines of those
 * over over_ms, width columns wide (0: query texts of 60 columns)
 */
void		fill_in_progress_texts(Server &server, Window &w, size_t limit);
std::vector<std::string> in_progress_lines(const Window &w, double over_ms, size_t limit, int width);

/* top.cpp */
/* by query, top's window is query_window long, refreshed every interval */
int			run_top(Server &server, View view, double interval, double query_window);

/* small helpers */
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string clock_text(double epoch);

/*
 * Text that comes from the server (query texts, event names, backend types,
 * error messages) may hold any bytes.  Every writer passes it through one
 * of these: for a terminal (table, top, errors), controls, DEL, format and
 * bidirectional controls, the line and paragraph separators and bytes that
 * are not UTF-8 become visible escapes (\x1B, \u009B, \u202E, \xFF); JSON
 * and SVG get the same safety and what their formats require.
 */
extern bool ascii_terminal;		/* the terminal's charset is not UTF-8 */
std::string printable(const std::string &s);
/* whitespace folded to single spaces, made printable, cut to max characters */
std::string one_line(const std::string &s, size_t max, bool for_svg = false);
/* the terminal columns of text printable() made, and the text cut to cols */
size_t		text_columns(const std::string &printable_text);
std::string fit_columns(const std::string &printable_text, size_t cols);
std::string json_string(const std::string &s);
std::string xml_text(const std::string &s);

/* exit statuses */
enum
{
	EXIT_OK = 0,
	EXIT_ERROR = 1,				/* the server, the connection, a file */
	EXIT_USAGE = 2,				/* a wrong command, option or argument */
	EXIT_SIGNAL_BASE = 128		/* report stopped by signal N: 128 + N */
};

/* shared by the writers of the tables and charts */
std::string json_number(double v);
std::string figure(double v);
/* the width in pixels of text in sans-serif at size px, at most */
int			text_width(const std::string &s, double size = 13, bool bold = false);
/* the width of a chart: its parts, and its title and subtitle, never clipped */
int			chart_width(int parts, const std::string &title, const std::string &subtitle_text);
/* a round step for a value axis that reaches max in about n steps */
double		axis_step(double max, int n);
/* the colour of a wait class, the same in every chart */
const char *class_color(const std::string &type);
std::string subtitle(const View &view, const Window &w);
