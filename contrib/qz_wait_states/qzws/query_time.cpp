/*
 * Where a query's time goes: pg_stat_statements counts each query's calls
 * and execution time, qz_wait_states its waits; side by side over one
 * window they split the query's time into its waits by class and the rest,
 * "not waiting" (on CPU, or in work the server reports as no wait).
 *
 * What goes where, by the waits' query id (the top-level statement's, which
 * pg_stat_statements' top-level rows match):
 *   - waits of the leader (every process but parallel workers), by class,
 *     count against the query's time;
 *   - idle waits of classes Client and Activity (ClientRead after the
 *     statement, a client thinking inside a transaction) are not execution
 *     time and are shown apart; idle Timeout waits (pg_sleep, vacuum delays)
 *     happen inside a statement and count as its waits;
 *   - parallel workers wait under the leader's query id, beside its time:
 *     their own column, never subtracted from the leader's.
 * Where the waits carry their database and role, a row is of one query id,
 * database and role, as pg_stat_statements keys its entries; else of one
 * query id, its entries of every database and role summed.
 * Each side is differenced as it identifies itself: the module's records by
 * first_seen, pg_stat_statements' entries by stats_since; a reset or
 * eviction of either side inside the window marks the query's row.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "qzws.h"

/* the classes in the order of the columns; others follow by name */
static const char *const class_order[] = {
	"Lock", "LWLock", "IO", "IPC", "BufferPin", "Timeout", "Extension", "Activity", "Client"
};

/* what start_query_times found, for the whole run */
static bool statements_enabled = false;
// The name as quote_ident returned it, so it goes into the SQL as it stands.
static std::string statements_schema;
// Why query times are absent, for add_query_times to report. The first value is what shows when
// start_query_times was not called; failures overwrite it.
static std::string statements_missing = "not asked for";

/*
 * A statement whose failure is not the report's: null and the server's
 * message instead of dying, but for a lost connection.
 */
static PGresult *
try_run(Server &server, const std::string &sql, std::string *error,
		const std::vector<std::string> &params = {})
{
	/* sent as every query is, so that a stop cancels it */
	PGresult   *res = submit(server, sql, params);

	// A result without rows is a success too. The caller owns what is returned and must clear it.
	// On failure the message is copied out before PQclear frees it, and PQclear accepts null.
	if (PQresultStatus(res) == PGRES_TUPLES_OK)
		return res;
	*error = first_line(res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)
						: PQerrorMessage(server.conn));
	PQclear(res);
	return nullptr;
}

// Decides before snapshots are read whether query times can be had. It tests for visible query
// ids, the extension, its stats_since column and read access, in that order. The first test that
// fails leaves statements_enabled false and its reason in statements_missing; read_statements and
// add_query_times act on these two.
void
start_query_times(Server &server)
{
	std::string error;

	statements_enabled = false;
	if (!server.query_ids_visible)
	{
		statements_missing = format("query ids are hidden from role \"%s\"", server.role.c_str());
		return;
	}
	PGresult   *res = try_run(server,
							  "SELECT pg_catalog.quote_ident(n.nspname), e.extversion,"
							  "       EXISTS (SELECT FROM pg_catalog.pg_attribute"
							  "                WHERE attrelid = pg_catalog.to_regclass(pg_catalog.quote_ident(n.nspname) || '.pg_stat_statements')"
							  "                  AND attname = 'stats_since' AND NOT attisdropped)"
							  "  FROM pg_catalog.pg_extension e"
							  "  JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace"
							  " WHERE e.extname = 'pg_stat_statements'", &error);

	if (res == nullptr)
	{
		statements_missing = "pg_stat_statements cannot be looked up: " + error;
		return;
	}
	if (PQntuples(res) == 0)
	{
		statements_missing = format("pg_stat_statements is not created in database \"%s\"",
									PQdb(server.conn));
		PQclear(res);
		return;
	}
	// Copied into strings now, since PQclear below frees the result they come from.
	std::string schema = value(res, 0, 0), version = value(res, 0, 1);
	bool		since = value(res, 0, 2) == "t";

	PQclear(res);
	if (!since)
	{
		statements_missing = "pg_stat_statements " + version +
			" has no stats_since: run ALTER EXTENSION pg_stat_statements UPDATE";
		return;
	}

	/*
	 * The view, as the role's privileges stand, and the function that reads
	 * without the texts, which fails where the library is not preloaded.
	 */
	res = try_run(server,
				  "SELECT (SELECT count(*) FROM (SELECT FROM " + schema + ".pg_stat_statements LIMIT 0) v),"
				  "       (SELECT count(*) FROM (SELECT FROM " + schema + ".pg_stat_statements(false) LIMIT 1) f)",
				  &error);
	// LIMIT 0 has the server check access to the view without fetching rows, and LIMIT 1 makes the
	// function run, so a failure of either shows at the start and not at the first snapshot.
	if (res == nullptr)
	{
		statements_missing = format("role \"%s\" cannot read pg_stat_statements: ", server.role.c_str()) + error;
		return;
	}
	PQclear(res);
	statements_schema = schema;
	statements_enabled = true;
}

/* the database and role of an entry of pg_stat_statements, by its key */
static Owner
owner_of(const std::tuple<uint32_t, uint32_t, int64_t> &key)
{
	Owner		o;

	o.has_dbid = o.has_userid = true;
	o.userid = std::get<0>(key);
	o.dbid = std::get<1>(key);
	return o;
}

void
read_statements(Server &server, Snapshot &s)
{
	if (!statements_enabled)
		return;
	std::string error;
	PGresult   *res = try_run(server,
							  "SELECT userid, dbid, queryid, calls, total_exec_time, total_plan_time,"
							  "       extract(epoch FROM stats_since)"
							  "  FROM " + statements_schema + ".pg_stat_statements(false)"
							  " WHERE toplevel AND queryid IS NOT NULL", &error);

	if (res == nullptr)
	{
		statements_missing = "pg_stat_statements could not be read: " + error;
		return;
	}
	for (int i = 0; i < PQntuples(res); i++)
	{
		Statement	st;
		auto		key = std::make_tuple((uint32_t) strtoul(PQgetvalue(res, i, 0), nullptr, 10),
										  (uint32_t) strtoul(PQgetvalue(res, i, 1), nullptr, 10),
										  (int64_t) strtoll(PQgetvalue(res, i, 2), nullptr, 10));

		st.calls = strtoll(PQgetvalue(res, i, 3), nullptr, 10);
		st.exec = number(res, i, 4);
		st.plan = number(res, i, 5);
		st.since = value(res, i, 6);
		if (owner_filter.active() && !owner_filter.passes(owner_of(key)))
			continue;
		s.statements.rows[key] = st;
	}
	PQclear(res);

	res = try_run(server,
				  "SELECT dealloc, extract(epoch FROM stats_reset),"
				  "       pg_catalog.current_setting('pg_stat_statements.track', true)"
				  "  FROM " + statements_schema + ".pg_stat_statements_info", &error);
	if (res == nullptr || PQntuples(res) != 1)
	{
		if (res)
			PQclear(res);
		statements_missing = "pg_stat_statements_info could not be read: " + error;
		s.statements.rows.clear();
		return;
	}
	s.statements.dealloc = strtoll(value(res, 0, 0).c_str(), nullptr, 10);
	s.statements.stats_reset = number(res, 0, 1);
	s.statements.track = value(res, 0, 2);
	s.statements.read = true;
	s.statements.by_owner = owners_tracked(server);
	PQclear(res);
}

// The leader's waits over the classes. Idle and worker waits have fields of their own and do not
// enter.
double
QueryTime::waited() const
{
	double		sum = 0;

	for (const auto &[cls, ms] : waits)
		sum += ms;
	return sum;
}

/* the time the shares are of: the query's, or its waits where they are more */
static double
whole(const QueryTime &q)
{
	// 200 ms of time with 50 ms of waits gives 200; 100 ms with 130 ms of waits gives 130, so that
	// no class's share passes 100 %. Without a time the waits alone are the whole.
	return std::max(q.has_time ? q.time() : 0.0, q.waited());
}

static bool
exceeds(const QueryTime &q)
{
	return q.has_time && q.waited() > q.time();
}

// Held at zero when the waits pass the time: 100 ms with 130 ms of waits gives 0, not -30. It does
// not look at has_time, so callers test that before they show the result.
static double
not_waiting(const QueryTime &q)
{
	return std::max(0.0, q.time() - q.waited());
}

// A state evicted and counted anew has the same record_key but a new first_seen, hence another
// identity, so its new total is not set against the old one.
static std::string
identity(const Record &r)
{
	return record_key(r) + '\x1f' + r.first_seen;
}

/* The query texts of the rows shown, from pg_stat_statements. */
static void
fill_texts(Server &server, Window &w, size_t shown)
{
	QueryTimes &qt = w.queries;
	std::vector<int64_t> ids;

	for (size_t i = 0; i < shown; i++)
		ids.push_back(qt.rows[i].queryid);

	std::string missing;
	std::map<int64_t, std::string> text = query_texts(server, statements_schema, ids, &missing);

	if (!missing.empty())
		w.texts_missing = missing;

	for (size_t i = 0; i < shown; i++)
		if (text.count(qt.rows[i].queryid))
			qt.rows[i].query = text[qt.rows[i].queryid];
}

void
add_query_times(Server &server, const Snapshot *before, const Snapshot &after, Window &w, int limit)
{
	QueryTimes &qt = w.queries;

	qt = QueryTimes();
	qt.wanted = true;
	if (!statements_enabled || !after.statements.read)
	{
		qt.unavailable = "no query times (" + statements_missing + "): the waits by query and event only";
		return;
	}

	/* by query id, and by database and role where both sides have them */
	using RowKey = std::tuple<int64_t, uint32_t, uint32_t>;
	std::map<RowKey, QueryTime> by_id;
	bool		all_affected = false;
	bool		by_owner = after.statements.by_owner && (before == nullptr || before->statements.by_owner);
	auto		row_key = [by_owner](int64_t queryid, const Owner &o) {
		return by_owner ? RowKey(queryid, o.dbid, o.userid) : RowKey(queryid, 0, 0);
	};
	auto		row_of = [&](int64_t queryid, const Owner &o) -> QueryTime & {
		QueryTime  &q = by_id[row_key(queryid, o)];

		q.queryid = queryid;
		if (by_owner)
			q.who = o;
		return q;
	};

	qt.by_owner = by_owner;

	/* the waits: records differenced by their identity, as in the window */
	const Snapshot *base = before && !w.reset_inside ? before : nullptr;
	std::map<std::string, Record> old;
	std::set<std::string> old_keys, new_keys;

	if (base)
		for (const Record &r : base->records)
			if (r.has_queryid && r.queryid != 0)
			{
				auto		[it, fresh] = old.emplace(identity(r), r);

				if (!fresh)
					it->second.calls += r.calls, it->second.total += r.total;
				old_keys.insert(record_key(r));
			}
	std::map<std::string, Record> now;

	for (const Record &r : after.records)
		if (r.has_queryid && r.queryid != 0)
		{
			auto		[it, fresh] = now.emplace(identity(r), r);

			if (!fresh)
				it->second.calls += r.calls, it->second.total += r.total;
			new_keys.insert(record_key(r));
		}
	for (const auto &[id, r] : now)
	{
		double		total = r.total;
		bool		affected = false;
		auto		prev = old.find(id);

		if (prev != old.end())
		{
			total -= prev->second.total;
			if (total < 0 || r.calls < prev->second.calls)
				total = std::max(total, 0.0), affected = true;
		}
		else if (old_keys.count(record_key(r)))
			affected = true;	/* evicted inside the window and back */

		QueryTime  &q = row_of(r.queryid, r.who);

		q.affected |= affected;
		if (r.idle && r.type != "Timeout")
			q.idle += total;
		else if (r.backend_type == "background worker")
			q.workers += total;
		else
			q.waits[r.has_event ? r.type : "(no event)"] += total;
	}
	/* the waits in progress, and those not yet merged, by the keys' wait time */
	for (const LiveRow &l : w.wait_beyond_total)
		if (l.key.has_queryid && l.key.queryid != 0)
		{
			const Record &r = l.key;
			QueryTime  &q = row_of(r.queryid, r.who);
			double	   &into = r.idle && r.type != "Timeout" ? q.idle
				: r.backend_type == "background worker" ? q.workers
				: q.waits[r.has_event ? r.type : "(no event)"];

			into = std::max(0.0, into + l.wait_time);
		}
	/* states of a query evicted and not back: its waits before are gone */
	for (const auto &[id, r] : old)
		if (!new_keys.count(record_key(r)) && by_id.count(row_key(r.queryid, r.who)))
			by_id[row_key(r.queryid, r.who)].affected = true;
	if (w.reset_inside)
	{
		/* the waits start at the reset, the statements' figures do not */
		all_affected = true;
	}

	/* the statements: entries differenced by their stats_since */
	const Statements &sa = after.statements;
	const Statements *sb = before && before->statements.read ? &before->statements : nullptr;

	if (before && !sb)
		all_affected = true;	/* the first reading has none to subtract */

	if (sb && sb->stats_reset != sa.stats_reset)
	{
		qt.notes.push_back("pg_stat_statements was reset at " + clock_text(sa.stats_reset) +
						   ", inside the window: its times cover only the time since (every row marked *)");
		sb = nullptr;
		all_affected = true;
	}
	if (sb && sa.dealloc > sb->dealloc)
		qt.notes.push_back(format("pg_stat_statements was full: %lld eviction pass%s inside the window; "
								  "a query it evicted shows its waits without its time",
								  (long long) (sa.dealloc - sb->dealloc),
								  sa.dealloc - sb->dealloc == 1 ? "" : "es"));
	if (sa.track == "none")
		qt.notes.push_back("pg_stat_statements.track is none: it times no statement, so no query shows its time");

	for (const auto &[key, st] : sa.rows)
	{
		int64_t		calls = st.calls;
		double		exec = st.exec, plan = st.plan;
		bool		affected = false;

		if (sb)
		{
			auto		prev = sb->rows.find(key);

			if (prev != sb->rows.end() && prev->second.since == st.since)
			{
				calls -= prev->second.calls;
				exec -= prev->second.exec;
				plan -= prev->second.plan;
				if (calls < 0 || exec < 0 || plan < 0)
				{
					calls = std::max<int64_t>(calls, 0);
					exec = std::max(exec, 0.0);
					plan = std::max(plan, 0.0);
					affected = true;
				}
			}
			else if (prev != sb->rows.end())
				affected = true;	/* reset or evicted inside the window, and back */
		}
		else if (!before && strtod(st.since.c_str(), nullptr) < w.start - 1)
			affected = true;	/* counting since before the waits' start */
		if (calls == 0 && exec == 0 && plan == 0)
			continue;

		QueryTime  &q = row_of(std::get<2>(key), owner_of(key));

		q.has_time = true;
		q.calls += calls;
		q.exec += exec;
		q.plan += plan;
		q.affected |= affected;
	}
	/* entries evicted (or reset) inside the window and not back */
	if (sb)
		for (const auto &[key, st] : sb->rows)
			if (!sa.rows.count(key) && by_id.count(row_key(std::get<2>(key), owner_of(key))))
				by_id[row_key(std::get<2>(key), owner_of(key))].affected = true;

	const std::set<int64_t> *own = own_statements_shown ? nullptr : &own_query_ids(server);

	for (auto &[id, q] : by_id)
	{
		if (own && own->count(q.queryid))
			continue;
		q.affected |= all_affected;
		if (whole(q) > 0 || q.workers > 0 || q.idle > 0 || q.calls > 0)
			qt.rows.push_back(q);
	}
	std::sort(qt.rows.begin(), qt.rows.end(), [](const QueryTime &a, const QueryTime &b) {
		if (whole(a) != whole(b))
			return whole(a) > whole(b);
		if (a.workers + a.idle != b.workers + b.idle)
			return a.workers + a.idle > b.workers + b.idle;
		if (a.queryid != b.queryid)
			return a.queryid < b.queryid;
		return std::make_pair(a.who.dbid, a.who.userid) < std::make_pair(b.who.dbid, b.who.userid);
	});
	fill_texts(server, w, limit > 0 && (size_t) limit < qt.rows.size() ? limit : qt.rows.size());
}

/* the classes that any of the rows shown waited on, in column order */
static std::vector<std::string>
classes_of(const std::vector<QueryTime> &rows, size_t shown)
{
	std::set<std::string> seen;
	std::vector<std::string> out;

	for (size_t i = 0; i < shown; i++)
		for (const auto &[cls, ms] : rows[i].waits)
			if (ms > 0)
				seen.insert(cls);
	// erase returns 1 for a class that was seen, so this loop adds the known classes in column
	// order and leaves the rest, "(no event)" among them, for the loop below.
	for (const char *c : class_order)
		if (seen.erase(c))
			out.push_back(c);
	for (const std::string &c : seen)
		out.push_back(c);
	return out;
}

// Zero or less shows all rows. add_query_times treats its limit the same way, so with equal limits
// the rows shown are the ones whose texts were looked up.
static size_t
rows_shown(const View &view, const QueryTimes &qt)
{
	return view.limit > 0 && (size_t) view.limit < qt.rows.size() ? view.limit : qt.rows.size();
}

std::vector<std::string>
query_time_lines(const View &view, const Window &w)
{
	const QueryTimes &qt = w.queries;
	std::vector<std::string> lines;

	if (!qt.wanted)
		return lines;
	lines.push_back("");
	if (!qt.unavailable.empty())
	{
		lines.push_back(printable(qt.unavailable));
		return lines;
	}
	lines.push_back("each query's time (pg_stat_statements, top-level statements) and its waits: "
					"running and waiting are sessions on average, *_% shares of its time");
	for (const std::string &n : qt.notes)
		lines.push_back(n);

	double		secs = w.seconds() > 0 ? w.seconds() : 1;
	size_t		shown = rows_shown(view, qt);
	std::vector<std::string> classes = classes_of(qt.rows, shown);
	std::vector<std::pair<std::string, bool>> cols = {{"query", false}};

	if (qt.by_owner)
		cols.insert(cols.end(), {{"database", false}, {"user", false}});
	cols.insert(cols.end(), {{"calls", true}, {"mean_ms", true}, {"running", true}, {"waiting", true}});

	for (const std::string &c : classes)
		cols.push_back({c + "_%", true});
	for (const char *t : {"not_waiting_%", "workers", "idle", "queryid"})
		cols.push_back({t, true});

	std::vector<std::vector<std::string>> rows;
	bool		marked = false, over = false, untimed = false;

	for (size_t i = 0; i < shown; i++)
	{
		const QueryTime &q = qt.rows[i];
		std::vector<std::string> row;
		double		of = whole(q);
		std::string mark = std::string(q.affected ? " *" : "") + (exceeds(q) ? " +" : "");

		marked |= q.affected;
		over |= exceeds(q);
		untimed |= !q.has_time;
		row.push_back(mark);	/* the text before it once the room is known */
		if (qt.by_owner)
		{
			row.push_back(printable(database_name(q.who)));
			row.push_back(printable(role_name(q.who)));
		}
		row.push_back(q.has_time ? format("%lld", (long long) q.calls) : "-");
		row.push_back(q.has_time && q.calls > 0 ? format("%.3f", q.time() / q.calls) : "-");
		row.push_back(q.has_time ? format("%.3f", q.time() / 1000 / secs) : "-");
		row.push_back(format("%.3f", q.waited() / 1000 / secs));
		for (const std::string &c : classes)
		{
			auto		it = q.waits.find(c);

			row.push_back(it == q.waits.end() || it->second <= 0 || of <= 0 ? "-"
						  : format("%.1f", 100 * it->second / of));
		}
		row.push_back(q.has_time && of > 0 ? format("%.1f", 100 * not_waiting(q) / of) : "-");
		row.push_back(q.workers > 0 ? format("%.3f", q.workers / 1000 / secs) : "-");
		row.push_back(q.idle > 0 ? format("%.3f", q.idle / 1000 / secs) : "-");
		row.push_back(std::to_string(q.queryid));
		rows.push_back(row);
	}

	std::vector<size_t> width(cols.size());

	for (size_t c = 0; c < cols.size(); c++)
	{
		width[c] = cols[c].first.size();
		for (const auto &row : rows)
			width[c] = std::max(width[c], text_columns(row[c]));
	}
	size_t		room = query_room(view, width, 0, 44 + 4);

	for (size_t i = 0; i < rows.size(); i++)
	{
		const QueryTime &q = qt.rows[i];
		size_t		marks = text_columns(rows[i][0]);

		size_t		fits = std::min<size_t>(44, room > marks + 12 ? room - marks : 12);

		rows[i][0] = (q.query.empty() ? "-" : one_line(q.query, fits)) + rows[i][0];
		width[0] = std::max(width[0], text_columns(rows[i][0]));
	}
	auto		render = [&](const std::vector<std::string> &cells) {
		std::string line;

		for (size_t c = 0; c < cols.size(); c++)
		{
			std::string pad(width[c] - text_columns(cells[c]), ' ');

			if (c > 0)
				line += "  ";
			line += cols[c].second ? pad + cells[c] : cells[c] + (c + 1 < cols.size() ? pad : "");
		}
		return line;
	};
	std::vector<std::string> titles;

	for (const auto &c : cols)
		titles.push_back(c.first);
	lines.push_back(render(titles));
	for (const auto &row : rows)
		lines.push_back(render(row));
	if (rows.empty())
		lines.push_back("(no query ran or waited in this window)");
	if (marked)
		lines.push_back("* a reset or eviction of either side inside the window: its figures miss a part");
	if (over)
		lines.push_back("+ waits beyond the time pg_stat_statements counts (planning where it does not track it, "
						"a commit after the statement, waits merged after the window's start): shares of the waits");
	if (untimed)
		lines.push_back("- no time from pg_stat_statements: still running, evicted, or not tracked");
	return lines;
}

void
print_query_times_json(FILE *out, const View &view, const Window &w)
{
	const QueryTimes &qt = w.queries;

	if (!qt.wanted)
		return;
	if (!qt.unavailable.empty())
	{
		fprintf(out, ",\n  \"queries\": null,\n  \"queries_unavailable\": %s", json_string(qt.unavailable).c_str());
		return;
	}
	fprintf(out, ",\n  \"query_notes\": [");
	for (size_t i = 0; i < qt.notes.size(); i++)
		fprintf(out, "%s%s", i ? ", " : "", json_string(qt.notes[i]).c_str());
	fprintf(out, "],\n  \"queries\": [");
	for (size_t i = 0; i < rows_shown(view, qt); i++)
	{
		const QueryTime &q = qt.rows[i];
		std::string waits;

		for (const auto &[cls, ms] : q.waits)
			if (ms > 0)
				waits += (waits.empty() ? "" : ", ") + json_string(cls) + ": " + json_number(ms);
		fprintf(out, "%s\n    {\"queryid\": %lld, \"query\": %s, ", i ? "," : "",
				(long long) q.queryid, q.query.empty() ? "null" : json_string(q.query).c_str());
		if (qt.by_owner)
			fprintf(out, "\"database\": %s, \"user\": %s, ", database_json(q.who).c_str(),
					role_json(q.who).c_str());
		if (q.has_time)
			fprintf(out, "\"calls\": %lld, \"exec_ms\": %s, \"plan_ms\": %s, ", (long long) q.calls,
					json_number(q.exec).c_str(), json_number(q.plan).c_str());
		else
			fprintf(out, "\"calls\": null, \"exec_ms\": null, \"plan_ms\": null, ");
		fprintf(out, "\"wait_ms\": {%s}, \"workers_wait_ms\": %s, \"idle_ms\": %s, \"not_waiting_ms\": %s, "
				"\"affected\": %s, \"waits_exceed_time\": %s}",
				waits.c_str(), json_number(q.workers).c_str(), json_number(q.idle).c_str(),
				q.has_time ? json_number(not_waiting(q)).c_str() : "null",
				q.affected ? "true" : "false", exceeds(q) ? "true" : "false");
	}
	fprintf(out, "\n  ]");
}

bool
write_query_time_chart(const std::string &path, const View &view, const Window &w, const std::string &title)
{
	const QueryTimes &qt = w.queries;
	size_t		n = std::min<size_t>(rows_shown(view, qt), 12);
	std::vector<std::string> classes = classes_of(qt.rows, n);
	double		secs = w.seconds() > 0 ? w.seconds() : 1;
	double		max = 0;
	int			left = 160;

	FILE	   *f = fopen(path.c_str(), "w");

	if (!f)
		return false;
	std::vector<std::string> labels, notes;

	for (size_t i = 0; i < n; i++)
	{
		const QueryTime &q = qt.rows[i];
		std::string l = q.query.empty() ? std::to_string(q.queryid) : one_line(q.query, 48, true);
		if (qt.by_owner)
			l += " · " + database_name(q.who) + " · " + role_name(q.who);
		std::string note;

		if (q.affected)
			l += " *";
		labels.push_back(l);
		max = std::max(max, whole(q));
		left = std::max(left, text_width(l) + 20);

		if (q.has_time && q.calls > 0)
			note = "mean " + figure(q.time() / q.calls) + " ms · " + figure(q.calls / secs) + " calls/s";
		else
			note = "no time from pg_stat_statements";
		/* the largest share, in words */
		std::string top = "not waiting";
		double		top_ms = q.has_time ? not_waiting(q) : 0;

		for (const auto &[cls, ms] : q.waits)
			if (ms > top_ms)
				top = cls, top_ms = ms;
		if (whole(q) > 0)
			note += format(" · %.0f %% ", 100 * top_ms / whole(q)) + top;
		if (q.workers > 0)
			note += " · workers waited " + figure(q.workers) + " ms";
		if (exceeds(q))
			note += " · waits beyond its time";
		notes.push_back(note);
	}
	/* the value axis ends on a round figure of sessions */
	double		step = axis_step(max > 0 ? max / 1000 / secs : 1, 4);

	max = std::ceil((max > 0 ? max / 1000 / secs : 1) / step - 1e-9) * step * 1000 * secs;

	const int	width = 460, bar_h = 22, gap = 8, top = 88;
	int			bars_end = top + (int) std::max<size_t>(n, 1) * (bar_h + gap);
	int			height = bars_end + 44 + (w.texts_missing.empty() ? 0 : 20);
	int			note_w = 0;

	for (const std::string &note : notes)
		note_w = std::max(note_w, text_width(note) + 20);

	std::string heading = title.empty() ? std::string("Where each query's time goes") : title;
	std::string sub = subtitle(view, w) + "; bars: the query's time per second "
		"(pg_stat_statements), split into its waits by class";
	int			legend_w = 10 + 16 + text_width("not waiting") + 10;

	for (const std::string &c : classes)
		legend_w += 16 + text_width(c) + 14;
	int			total_w = std::max({chart_width(left + width + 6 + note_w, heading, sub), legend_w,
									text_width(w.texts_missing) + 20});

	fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
			"font-family=\"sans-serif\" font-size=\"13\">\n", total_w, height);
	fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
	fprintf(f, "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
			xml_text(heading).c_str());
	fprintf(f, "<text x=\"10\" y=\"44\" fill=\"#555\">%s</text>\n", xml_text(sub).c_str());

	/* the legend */
	int			x = 10;

	for (const std::string &c : classes)
	{
		fprintf(f, "<rect x=\"%d\" y=\"56\" width=\"12\" height=\"12\" fill=\"%s\"/>"
				"<text x=\"%d\" y=\"67\">%s</text>\n", x, class_color(c), x + 16, xml_text(c).c_str());
		x += 16 + text_width(c) + 14;
	}
	fprintf(f, "<rect x=\"%d\" y=\"56\" width=\"12\" height=\"12\" fill=\"#cfd6dd\"/>"
			"<text x=\"%d\" y=\"67\">not waiting</text>\n", x, x + 16);

	/* the value axis: sessions running, the query's time per second */
	if (n > 0)
	{
		fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333\"/>\n",
				left, bars_end, left + width, bars_end);
		for (double v = 0; v <= max / 1000 / secs + step / 2; v += step)
		{
			double		tx = left + v * 1000 * secs / max * width;

			fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>\n",
					tx, top - 4, tx, bars_end);
			fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#333\"/>\n",
					tx, bars_end, tx, bars_end + 5);
			fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" font-size=\"11\">%s</text>\n",
					tx, bars_end + 17, format("%g", v).c_str());
		}
		fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\" font-size=\"11\">"
				"sessions running this query on average (its time per second)</text>\n",
				left + width / 2, bars_end + 32);
	}
	if (!w.texts_missing.empty())
		fprintf(f, "<text x=\"10\" y=\"%d\" fill=\"#555\">%s</text>\n", height - 10,
				xml_text(w.texts_missing).c_str());

	int			y = top;

	if (!qt.unavailable.empty())
		fprintf(f, "<text x=\"10\" y=\"%d\" fill=\"#555\">%s</text>\n", y + 16, xml_text(qt.unavailable).c_str());
	else if (n == 0)
		fprintf(f, "<text x=\"10\" y=\"%d\" fill=\"#555\">no query ran or waited in this window</text>\n", y + 16);
	for (size_t i = 0; i < n; i++)
	{
		const QueryTime &q = qt.rows[i];
		int			ty = y + bar_h - 6;
		double		bx = left;
		double		scale = width / max;

		fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", left - 8, ty,
				xml_text(labels[i]).c_str());
		for (const std::string &c : classes)
		{
			auto		it = q.waits.find(c);

			if (it == q.waits.end() || it->second <= 0)
				continue;
			double		bw = it->second * scale;

			fprintf(f, "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\">"
					"<title>%s: %s ms</title></rect>\n", bx, y, bw, bar_h, class_color(c),
					xml_text(c).c_str(), figure(it->second).c_str());
			bx += bw;
		}
		if (q.has_time && not_waiting(q) > 0)
		{
			double		bw = not_waiting(q) * scale;

			fprintf(f, "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#cfd6dd\">"
					"<title>not waiting: %s ms</title></rect>\n", bx, y, bw, bar_h,
					figure(not_waiting(q)).c_str());
			bx += bw;
		}
		fprintf(f, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", std::max(bx, (double) left) + 6, ty,
				xml_text(notes[i]).c_str());
		y += bar_h + gap;
	}
	fprintf(f, "</svg>\n");
	return fclose(f) == 0;
}
