/*
 * qzws: reports and watches the top wait states of a server that runs
 * qz_wait_states, over a window of time between two readings of its shared
 * statistics.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <libpq-fe.h>

/* Errors: one line on stderr, after the cleanup (the terminal), exit 1. */
[[noreturn]] void die(const std::string &message);
void set_cleanup(void (*cleanup)());

/* connection.cpp: a connection, and what the server and the role offer */
struct Server
{
	PGconn	   *conn = nullptr;
	std::string label;			/* host:port/database */
	std::string schema;			/* the extension's schema, quoted */
	std::string pgss_schema;	/* pg_stat_statements' schema, quoted; empty
								 * when it cannot be read */
	bool		has_timing_column = false;
	bool		has_histogram = false;
	bool		query_ids_visible = false;
	std::string role;
};

/* psql's ways: a conninfo string or URI, PG* variables, .pgpass, sslmode */
Server		connect_server(const std::vector<std::string> &keywords,
						   const std::vector<std::string> &values);
/* Runs a statement; any failure dies with one line. */
PGresult   *run(Server &server, const std::string &sql,
				const std::vector<std::string> &params = {});

/* snapshot.cpp: one reading of the shared statistics */
struct Record
{
	std::string backend_type;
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
};

struct Snapshot
{
	double		at = 0;			/* server clock, seconds since the epoch */
	double		stats_reset = 0;
	int64_t		dealloc = 0;
	std::vector<Record> records;
	std::map<std::string, Histogram> histograms;	/* by record_key() */
	Statements	statements;
};

std::string record_key(const Record &r);
Snapshot	read_snapshot(Server &server);
/* Fails with the user's message when timing is off or the module absent. */
void		check_timing(Server &server);

/* window.cpp: the difference of two readings, grouped */
enum class Grouping
{
	event, query, backend
};
const char *grouping_name(Grouping g);

struct Group
{
	std::string type;			/* shown as type:event */
	std::string event;			/* empty for a wait without an event */
	std::string backend_type;
	bool		has_queryid = false;
	int64_t		queryid = 0;
	std::string query;			/* text from pg_stat_statements */
	bool		idle = false;
	int64_t		calls = 0;
	double		total = 0;		/* ms */
	double		min = 0;		/* bounds of the window's waits, ms */
	double		max = 0;
	Histogram	hist;
	bool		affected = false;	/* left and re-entered the table */
	bool		has_percentiles = false;
	double		p50 = 0, p95 = 0, p99 = 0;
};

/* query_time.cpp: each query's time, split into its waits by class */
struct QueryTime
{
	int64_t		queryid = 0;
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
	std::vector<Group> groups;	/* most waited first */
	QueryTimes	queries;

	double		seconds() const { return end > start ? end - start : 0; }
};

Window		make_window(const Snapshot *before, const Snapshot &after,
						Grouping grouping, bool with_idle);
std::string event_label(const Group &g);

/* output.cpp: the table, shared by report and top, and JSON */
struct View
{
	std::string server;
	Grouping	grouping = Grouping::event;
	bool		with_idle = false;
	bool		ids_hidden = false;	/* the role cannot see query ids */
	bool		histograms = false;	/* the server keeps them */
	int			limit = 15;		/* states shown, 0 for all */
};

std::vector<std::string> header_lines(const View &view, const Window &w);
std::vector<std::string> table_lines(const View &view, const Window &w);
void		print_json(FILE *out, const View &view, const Window &w);
void		fill_query_texts(Server &server, Window &w, int limit);

/* svg.cpp: the charts */
bool		write_bar_chart(const std::string &path, const View &view,
							const Window &w, const std::string &title);
bool		write_histogram_chart(const std::string &path, const View &view,
								  const Window &w, const std::string &title);

/* query_time.cpp: pg_stat_statements beside the waits */
void		start_query_times(Server &server);
void		read_statements(Server &server, Snapshot &s);
void		add_query_times(Server &server, const Snapshot *before, const Snapshot &after,
							Window &w, int limit);
std::vector<std::string> query_time_lines(const View &view, const Window &w);
void		print_query_times_json(FILE *out, const View &view, const Window &w);
bool		write_query_time_chart(const std::string &path, const View &view,
								   const Window &w, const std::string &title);

/* top.cpp */
int			run_top(Server &server, View view, double interval);

/* small helpers */
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string clock_text(double epoch);
std::string one_line(const std::string &s, size_t max);
std::string json_string(const std::string &s);
std::string json_number(double v);
std::string esc(const std::string &s);	/* XML text */
std::string figure(double v);
int			text_width(const std::string &s);
std::string subtitle(const View &view, const Window &w);
