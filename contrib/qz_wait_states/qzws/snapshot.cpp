/*
 * One reading: the info row, the records of the view qz_wait_states and,
 * where the extension keeps them, the histograms, all at one instant of the
 * server's clock.
 */
#include <cstdlib>

#include "qzws.h"

static std::string
value(PGresult *res, int row, int col)
{
	return PQgetisnull(res, row, col) ? "" : PQgetvalue(res, row, col);
}

static double
number(PGresult *res, int row, int col)
{
	return PQgetisnull(res, row, col) ? 0 : strtod(PQgetvalue(res, row, col), nullptr);
}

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

static void
read_records(Server &server, Snapshot &s)
{
	PGresult   *res = run(server,
						  "SELECT backend_type, queryid, wait_event_type, wait_event, idle,"
						  "       calls, total_time, min_time, max_time,"
						  "       extract(epoch FROM first_seen)"
						  "  FROM " + server.schema + ".qz_wait_states");

	s.records.reserve(PQntuples(res));
	for (int i = 0; i < PQntuples(res); i++)
	{
		Record		r;

		r.backend_type = value(res, i, 0);
		r.has_queryid = !PQgetisnull(res, i, 1);
		r.queryid = integer(res, i, 1);
		r.has_event = !PQgetisnull(res, i, 3);
		r.type = value(res, i, 2);
		r.event = value(res, i, 3);
		r.idle = value(res, i, 4) == "t";
		r.calls = integer(res, i, 5);
		r.total = number(res, i, 6);
		r.min = number(res, i, 7);
		r.max = number(res, i, 8);
		r.first_seen = value(res, i, 9);
		s.records.push_back(r);
	}
	PQclear(res);
}

static void
read_histograms(Server &server, Snapshot &s)
{
	PGresult   *res = run(server,
						  "SELECT backend_type, queryid, wait_event_type, wait_event,"
						  "       lower_ms, upper_ms, calls"
						  "  FROM " + server.schema + ".qz_wait_states_histogram"
						  " WHERE lower_ms IS NOT NULL");

	for (int i = 0; i < PQntuples(res); i++)
	{
		Record		r;
		Bucket		b;

		r.backend_type = value(res, i, 0);
		r.has_queryid = !PQgetisnull(res, i, 1);
		r.queryid = integer(res, i, 1);
		r.has_event = !PQgetisnull(res, i, 3);
		r.type = value(res, i, 2);
		r.event = value(res, i, 3);
		b.lower = number(res, i, 4);
		b.open = PQgetisnull(res, i, 5);
		b.upper = number(res, i, 5);
		b.calls = integer(res, i, 6);

		/* rows with a hidden query id add up under one key */
		Bucket	   &into = s.histograms[record_key(r)][b.lower];

		b.calls += into.calls;
		into = b;
	}
	PQclear(res);
}

Snapshot
read_snapshot(Server &server)
{
	/*
	 * A reset between the info row and the records would pass for an
	 * eviction of every record: read again when the reset time moved.
	 */
	for (int attempt = 0;; attempt++)
	{
		Snapshot	s;
		PGresult   *res = read_info(server);

		if (PQntuples(res) != 1 || PQgetisnull(res, 0, 0))
			die("qz_wait_states is no longer loaded on this server");
		s.dealloc = integer(res, 0, 0);
		s.stats_reset = number(res, 0, 1);
		s.at = number(res, 0, 3);
		PQclear(res);

		read_records(server, s);
		if (server.has_histogram)
			read_histograms(server, s);

		res = read_info(server);
		double		reset_after = number(res, 0, 1);

		PQclear(res);
		if (reset_after == s.stats_reset || attempt == 2)
		{
			read_statements(server, s);
			return s;
		}
	}
}
