/*
 * One reading: the info row, the records of the view qz_wait_states and,
 * where the extension keeps them, the histograms, all at one instant of the
 * server's clock.
 */
#include <algorithm>
#include <cstdlib>
#include <set>

#include "qzws.h"

static int64_t
integer(PGresult *res, int row, int col)
{
	return PQgetisnull(res, row, col) ? 0 : strtoll(PQgetvalue(res, row, col), nullptr, 10);
}

/* The identity of a record without its entry time: what histograms carry. */
std::string
record_key(const Record &r)
{
	std::string k = r.backend_type;

	k += '\x1f';
	k += r.has_queryid ? std::to_string(r.queryid) : "-";
	k += '\x1f';
	k += r.has_event ? r.type + ':' + r.event : "-";
	/* the same key in two databases or of two roles is two records */
	if (r.who.has_dbid || r.who.has_userid)
		k += '\x1f' + std::to_string(r.who.dbid) + '\x1f' + std::to_string(r.who.userid);
	return k;
}

static PGresult *
read_info(Server &server)
{
	return run(server,
			   "SELECT dealloc, extract(epoch FROM stats_reset), "
			   + std::string(server.has_timing_column ? "timing_active" : "true")
			   + ", extract(epoch FROM pg_catalog.clock_timestamp())"
			   " FROM " + server.schema + ".qz_wait_states_info");
}

void
check_timing(Server &server)
{
	PGresult   *res = read_info(server);

	if (PQntuples(res) != 1 || PQgetisnull(res, 0, 0))
		die("qz_wait_states is not loaded on this server: add it to shared_preload_libraries and restart the server");
	if (value(res, 0, 2) != "t")
		die("wait timing of qz_wait_states is off on this server: it lacks the wait-event hooks patch");
	PQclear(res);
}

/*
 * One statement reads the module's state, the records, the histograms and
 * the state again; each part copies the shared table under its lock, so a
 * flush or an eviction may fall between two parts.  Flushes only add
 * waits, so the reading holds one instant of the table when every key's
 * histogram counts as many waits as its records, and the reset time and
 * the eviction passes did not move; else it is read again.
 */
static std::string
reading_sql(const Server &server)
{
	auto		info = [&](const char *part) {
		return std::string("SELECT ") + part + ", NULL::text, NULL::bigint, NULL::text, NULL::text, "
			+ (server.has_timing_column ? "timing_active" : "true")
			+ ", dealloc, extract(epoch FROM stats_reset)::float8,"
			" extract(epoch FROM pg_catalog.clock_timestamp())::float8, NULL::float8,"
			" NULL::text, NULL::float8, NULL::float8, NULL::float8, NULL::oid, NULL::oid"
			" FROM " + server.schema + ".qz_wait_states_info";
	};
	const std::string owner = server.has_owner_columns ? ", dbid, userid" : ", NULL::oid, NULL::oid";
	std::string sql = info("0")
		+ " UNION ALL"
		" SELECT 1, backend_type, queryid, wait_event_type, wait_event, idle,"
		"        calls, total_time, min_time, max_time,"
		"        extract(epoch FROM first_seen)::text, extract(epoch FROM max_time_at)::float8,"
		"        NULL, NULL" + owner +
		"   FROM " + server.schema + ".qz_wait_states";

	if (server.has_histogram)
		sql += " UNION ALL"
			" SELECT 2, backend_type, queryid, wait_event_type, wait_event, NULL,"
			"        calls, NULL, NULL, NULL, NULL, NULL, lower_ms, upper_ms" + owner +
			"   FROM " + server.schema + ".qz_wait_states_histogram";
	if (server.has_live)
		sql += " UNION ALL"
			" SELECT 4, backend_type, queryid, wait_event_type, wait_event, idle,"
			"        NULL, wait_time, NULL, NULL,"
			"        extract(epoch FROM first_seen)::text, NULL, NULL, NULL" + owner +
			"   FROM " + server.schema + ".qz_wait_states_live";
	if (server.has_current)
		sql += " UNION ALL"
			" SELECT 5, backend_type, queryid, wait_event_type, wait_event, idle,"
			"        pid, waiting_ms, NULL, NULL, NULL, NULL, NULL, NULL" + owner +
			"   FROM " + server.schema + ".qz_wait_states_current";
	return sql + " UNION ALL " + info("3");
}

static Record
key_of_row(PGresult *res, int i)
{
	Record		r;

	r.backend_type = value(res, i, 1);
	r.has_queryid = !PQgetisnull(res, i, 2);
	r.queryid = integer(res, i, 2);
	r.has_event = !PQgetisnull(res, i, 4);
	r.type = value(res, i, 3);
	r.event = value(res, i, 4);
	r.who.has_dbid = !PQgetisnull(res, i, 14);
	r.who.dbid = (uint32_t) integer(res, i, 14);
	r.who.has_userid = !PQgetisnull(res, i, 15);
	r.who.userid = (uint32_t) integer(res, i, 15);
	return r;
}

static Snapshot
parse_reading(PGresult *res, bool *consistent, std::set<std::string> *unsure)
{
	Snapshot	s;
	std::map<std::string, int64_t> record_calls, bucket_calls;
	int			infos = 0;
	int64_t		dealloc_after = 0;
	double		reset_after = 0;

	for (int i = 0; i < PQntuples(res); i++)
	{
		int			part = (int) integer(res, i, 0);

		/* --only-database, --only-role: the rest is not read at all */
		if (part != 0 && part != 3 && owner_filter.active() && !owner_filter.passes(key_of_row(res, i).who))
			continue;

		if (part == 0 || part == 3)
		{
			if (PQgetisnull(res, i, 6))
				die("qz_wait_states is no longer loaded on this server");
			if (part == 0)
			{
				s.dealloc = integer(res, i, 6);
				s.stats_reset = number(res, i, 7);
				s.at = number(res, i, 8);
			}
			else
			{
				dealloc_after = integer(res, i, 6);
				reset_after = number(res, i, 7);
			}
			infos++;
		}
		else if (part == 1)
		{
			Record		r = key_of_row(res, i);

			r.idle = value(res, i, 5) == "t";
			r.calls = integer(res, i, 6);
			r.total = number(res, i, 7);
			r.min = number(res, i, 8);
			r.max = number(res, i, 9);
			r.first_seen = value(res, i, 10);
			r.max_time_at = number(res, i, 11);
			record_calls[record_key(r)] += r.calls;
			s.records.push_back(r);
		}
		else if (part == 4)
		{
			LiveRow		l;

			l.key = key_of_row(res, i);
			l.key.idle = value(res, i, 5) == "t";
			l.key.first_seen = value(res, i, 10);
			l.wait_time = number(res, i, 7);
			s.live.push_back(l);
		}
		else if (part == 5)
		{
			Record		k = key_of_row(res, i);
			InProgress	p;

			p.pid = (int) integer(res, i, 6);
			p.backend_type = k.backend_type;
			p.who = k.who;
			p.has_queryid = k.has_queryid;
			p.queryid = k.queryid;
			p.has_event = k.has_event;
			p.type = k.type;
			p.event = k.event;
			p.idle = value(res, i, 5) == "t";
			p.waiting_ms = number(res, i, 7);
			s.current.push_back(p);
		}
		else
		{
			std::string key = record_key(key_of_row(res, i));
			int64_t		calls = integer(res, i, 6);

			bucket_calls[key] += calls;
			if (PQgetisnull(res, i, 12))
			{
				/* waits loaded without a histogram: in no bucket */
				s.unbucketed[key] += calls;
				continue;
			}

			/* rows with a hidden query id add up under one key */
			Bucket	   &into = s.histograms[key][number(res, i, 12)];

			into.lower = number(res, i, 12);
			into.open = PQgetisnull(res, i, 13);
			into.upper = number(res, i, 13);
			into.calls += calls;
		}
	}
	*consistent = infos == 2 && dealloc_after == s.dealloc && reset_after == s.stats_reset;
	unsure->clear();
	for (const auto &[key, calls] : bucket_calls)
		if (!*consistent || record_calls[key] != calls)
			unsure->insert(key);
	return s;
}

bool
try_read_snapshot(Server &server, Snapshot *out, std::string *why)
{
	const std::string sql = reading_sql(server);

	for (int attempt = 1;; attempt++)
	{
		PGresult   *res = submit(server, sql);

		if (timed_out(res))
		{
			*why = timeout_message(res, true);
			PQclear(res);
			return false;
		}
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			die("the server failed a query: " +
				first_line(res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : PQerrorMessage(server.conn)));
		bool		consistent;
		std::set<std::string> unsure;
		Snapshot	s = parse_reading(res, &consistent, &unsure);

		PQclear(res);
		if ((consistent && unsure.empty()) || attempt == 5)
		{
			/* a table that changes faster than it is read: those keys' histograms are not used */
			s.unsure = unsure;
			s.has_live = server.has_live;
			s.has_current = server.has_current;
			std::stable_sort(s.current.begin(), s.current.end(),
							 [](const InProgress &a, const InProgress &b) { return a.waiting_ms > b.waiting_ms; });
			read_statements(server, s);
			read_owner_names(server);
			*out = s;
			return true;
		}
	}
}

Snapshot
read_snapshot(Server &server)
{
	Snapshot	s;
	std::string why;

	if (!try_read_snapshot(server, &s, &why))
		die(format("the server cancelled a query of qzws after --timeout %g s (%s): "
				   "a lock or a busy server held it; give a longer --timeout, or 0 for none",
				   query_timeout_seconds(), why.c_str()));
	return s;
}
