/*
 * A past window, from the history that the server keeps: the samples that
 * overlap the window asked for, added up into the same groups as a live
 * window's, with percentiles from the kept keys' bucket differences.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "qzws.h"

/* An int8[] as text: {1,2,3} */
static std::vector<int64_t>
int_array(const std::string &s)
{
	std::vector<int64_t> v;
	// Braces and commas are only skipped, so "{}" gives an empty vector.
	const char *p = s.c_str();

	while (*p)
	{
		char	   *end;

		if (*p == '{' || *p == ',' || *p == '}')
		{
			p++;
			continue;
		}
		v.push_back(strtoll(p, &end, 10));
		// strtoll leaves end at p when it finds no number there; without this test the loop would
		// never move on.
		if (end == p)
			break;
		p = end;
	}
	return v;
}

/* The time a user gave: a timestamp, or an interval back from now ("-1 hour") */
static std::string
time_expr(int param)
{
	// Only a minus sign followed by a digit counts as an interval: "-1 hour" is added to now(),
	// while "-infinity" and "2024-05-01 10:00" are cast to timestamptz. The text itself stays a
	// bound parameter; just its number is put into the SQL.
	return format("CASE WHEN $%d::text ~ '^-\\s*[0-9]' THEN pg_catalog.now() + $%d::text::interval"
				  " ELSE $%d::text::timestamptz END", param, param, param);
}

History
read_history(Server &server, const std::string &since, const std::string &until)
{
	History		h;
	PGresult   *res;

	// to_regclass gives null for a relation that does not exist, where naming it in a query would
	// raise an error, so the user gets the hint below instead.
	res = run(server,
			  "SELECT pg_catalog.to_regclass($1) IS NOT NULL",
			  {server.schema + ".qz_wait_states_history"});
	if (value(res, 0, 0) != "t")
		die("the extension qz_wait_states on this server has no history: run ALTER EXTENSION qz_wait_states UPDATE");
	PQclear(res);

	// The server works out both ends of the window, so "now" and relative times go by its clock
	// and not by the client's. A missing start is sent as -infinity and replaced further down.
	res = run(server,
			  "SELECT history_bytes, extract(epoch FROM history_start), extract(epoch FROM history_end),"
			  " extract(epoch FROM " + time_expr(1) + "),"
			  " extract(epoch FROM coalesce(" + time_expr(2) + ", pg_catalog.now()))"
			  " FROM " + server.schema + ".qz_wait_states_info",
			  {since.empty() ? "-infinity" : since, until.empty() ? "now" : until});
	if (value(res, 0, 0) == "0")
		die("the history of qz_wait_states is off on this server: set qz_wait_states.history_interval and restart the server");
	h.any = !PQgetisnull(res, 0, 1);
	h.ring_start = number(res, 0, 1);
	h.ring_end = number(res, 0, 2);
	h.since = number(res, 0, 3);
	h.until = number(res, 0, 4);
	PQclear(res);
	/* without --since: all that the history holds */
	h.whole = since.empty();
	// An empty history has no start to take, so the window becomes the last second before its end,
	// which passes the check that follows.
	if (h.whole)
		h.since = h.any ? h.ring_start : h.until - 1;
	if (h.until <= h.since)
		die("the window is empty: --until must come after --since");

	// Samples that merely touch the window stay out: for 100 to 200, one of 90 to 110 is read and
	// one of 80 to 100 is not. The six decimals keep the microseconds of a timestamptz.
	res = run(server,
			  "SELECT extract(epoch FROM sample_start), extract(epoch FROM sample_end),"
			  "       backend_type, queryid, wait_event_type, wait_event, idle,"
			  "       calls, total_time, max_time, kept, reset, evictions, buckets"
			  "  FROM " + server.schema + ".qz_wait_states_history"
			  " WHERE sample_end > pg_catalog.to_timestamp($1::float8)"
			  "   AND sample_start < pg_catalog.to_timestamp($2::float8)",
			  {format("%.6f", h.since), format("%.6f", h.until)});
	h.rows.reserve(PQntuples(res));
	for (int i = 0; i < PQntuples(res); i++)
	{
		HistoryRow	r;

		r.start = number(res, i, 0);
		r.end = number(res, i, 1);
		r.backend_type = value(res, i, 2);
		r.has_queryid = !PQgetisnull(res, i, 3);
		r.queryid = strtoll(value(res, i, 3).c_str(), nullptr, 10);
		r.has_event = !PQgetisnull(res, i, 5);
		r.type = value(res, i, 4);
		r.event = value(res, i, 5);
		r.idle = value(res, i, 6) == "t";
		r.calls = strtoll(value(res, i, 7).c_str(), nullptr, 10);
		r.total = number(res, i, 8);
		r.has_max = !PQgetisnull(res, i, 9);
		r.max = number(res, i, 9);
		r.kept = value(res, i, 10) == "t";
		r.reset = value(res, i, 11) == "t";
		r.evictions = strtoll(value(res, i, 12).c_str(), nullptr, 10);
		// Buckets stay an empty vector where the server has none, which history_window takes as
		// nothing to add.
		if (!PQgetisnull(res, i, 13))
			r.buckets = int_array(value(res, i, 13));
		h.rows.push_back(r);
	}
	PQclear(res);
	return h;
}

/* Bounds of bucket i, as the server's histograms have them */
static double
bucket_lower(int i)
{
	// Bucket 0 starts at 0 and needs its own case, as a shift by -1 is undefined. Bucket 11 runs
	// from 1024 / 1000 = 1.024 to 2.048, and each upper bound is the next bucket's lower one.
	return i == 0 ? 0.0 : (double) (1ULL << (i - 1)) / 1000.0;
}

static double
bucket_upper(int i)
{
	return (double) (1ULL << i) / 1000.0;
}

Window
history_window(const History &h, Grouping grouping, bool with_idle,
			   std::vector<std::string> *notes)
{
	Window		w;
	std::map<std::string, Group> groups;
	std::map<const Group *, bool> max_known;	/* entries of groups never move */
	std::set<double> samples, resets;
	std::map<double, int64_t> evictions;

	// The ends start out swapped so that the rows can only widen them. Samples count whole: 90 to
	// 150 and 150 to 210 for a window of 100 to 200 give 90 to 210.
	w.start = h.until;
	w.end = h.since;
	for (const HistoryRow &r : h.rows)
	{
		w.start = std::min(w.start, r.start);
		w.end = std::max(w.end, r.end);
		// Samples, resets and evictions are noted before idle rows are skipped, so that a sample
		// with nothing but idle rows still counts.
		samples.insert(r.start);
		if (r.reset)
			resets.insert(r.end);
		// This is set and not added to, because the figure belongs to the sample: 3 passes in a
		// sample of 40 rows must count as 3, not 120.
		evictions[r.start] = r.evictions;
		if (r.idle && !with_idle)
			continue;

		Group	   &g = group_of(groups, r, grouping);

		if (r.calls <= 0)
			continue;
		g.calls += r.calls;
		g.total += r.total;

		/* the longest wait: known where every row tells it */
		auto		[mk, fresh] = max_known.emplace(&g, true);

		// One row without a maximum makes the group's longest wait unknown for good, even if other
		// rows have one.
		mk->second = mk->second && r.has_max;
		if (r.has_max)
			g.max = std::max(g.max, r.max);
		// The array's last element is never taken as a bucket, and at most 32 are read.
		for (size_t b = 0; b + 1 < r.buckets.size() && b < 32; b++)
		{
			// Empty buckets get no entry, so the first and last entries of hist are the lowest and
			// highest buckets that hold waits; the bounds below rely on that.
			if (r.buckets[b] <= 0)
				continue;
			Bucket	   &into = g.hist[bucket_lower((int) b)];

			into.lower = bucket_lower((int) b);
			into.upper = bucket_upper((int) b);
			into.open = b == 31;
			into.calls += r.buckets[b];
		}
	}
	// Without rows the ends are still swapped, so the window asked for is put back.
	if (h.rows.empty())
	{
		w.start = h.since;
		w.end = h.until;
	}

	for (auto &[k, g] : groups)
	{
		if (g.calls == 0)
			continue;
		int64_t		n = 0;

		for (const auto &[lower, b] : g.hist)
			n += b.calls;
		// n can be less than g.calls when some rows came without buckets; the percentiles then
		// rest on the n waits that have them.
		if (n > 0)
		{
			/* bounds of the waits: the buckets, narrowed by the known longest */
			double		lo = g.hist.begin()->second.lower;
			const Bucket &last = g.hist.rbegin()->second;
			double		hi = last.open ? std::max(g.max, last.lower) : last.upper;

			// With a last bucket of 1.024 to 2.048 and a known longest wait of 1.5, hi becomes
			// 1.5. If the longest is unknown, hi stays 2.048 and g.max is raised to it. The lookup
			// goes by the address of the map's entry, so it must come before the copy into
			// w.groups.
			if (max_known[&g] && g.max > 0)
				hi = std::min(hi, g.max);
			g.min = lo;
			if (!max_known[&g])
				g.max = std::max(g.max, hi);
			g.has_percentiles = true;
			g.p50 = histogram_quantile(g.hist, n, 0.50, lo, hi);
			g.p95 = histogram_quantile(g.hist, n, 0.95, lo, hi);
			g.p99 = histogram_quantile(g.hist, n, 0.99, lo, hi);
		}
		// Idle groups are listed when asked for but stay out of the total.
		if (!g.idle)
			w.nonidle_total += g.total;
		w.groups.push_back(g);
	}
	std::sort(w.groups.begin(), w.groups.end(),
			  [](const Group &a, const Group &b) {
				  if (a.total != b.total)
					  return a.total > b.total;
				  return a.calls > b.calls;
			  });

	notes->push_back(format("from the history: %zu sample%s", samples.size(),
							samples.size() == 1 ? "" : "s"));
	if (!h.any)
		notes->push_back("the history holds no samples yet");
	else if ((!h.whole && h.since < h.ring_start) || h.until > h.ring_end)
		notes->push_back(format("the window reaches beyond the history, which holds %s to %s",
								clock_text(h.ring_start).c_str(), clock_text(h.ring_end).c_str()));
	for (double t : resets)
		notes->push_back("the statistics were reset inside the sample ending " + clock_text(t) +
						 ": it counts the waits since the reset");
	int64_t		passes = 0;

	for (const auto &[t, e] : evictions)
		passes += e;
	if (passes > 0)
		notes->push_back(format("the table was full: %lld eviction pass%s inside the window removed wait states, "
								"whose waits before that are not counted",
								(long long) passes, passes == 1 ? "" : "es"));
	return w;
}

/* qzws report --since/--until/--timeline-svg: the past window, at once */
int
report_history(Server &server, const View &view, const std::string &since,
			   const std::string &until, bool json, const std::string &svg,
			   const std::string &histogram_svg, const std::string &timeline_svg,
			   const std::string &title)
{
	History		h = read_history(server, since, until);
	std::vector<std::string> notes;
	Window		w = history_window(h, view.grouping, view.with_idle, &notes);

	// The query texts come over the connection, so they must be filled in before it is closed.
	if (view.grouping == Grouping::query)
		fill_query_texts(server, w, view.limit);
	PQfinish(server.conn);

	if (json)
	{
		print_json(stdout, view, w);
		// With JSON the notes go to stderr, so that stdout holds nothing but the document.
		for (const std::string &l : notes)
			fprintf(stderr, "qzws: %s\n", l.c_str());
	}
	else
	{
		for (const std::string &l : header_lines(view, w))
			printf("%s\n", l.c_str());
		for (const std::string &l : notes)
			printf("%s\n", l.c_str());
		printf("\n");
		for (const std::string &l : table_lines(view, w))
			printf("%s\n", l.c_str());
	}
	if (!svg.empty() && !write_bar_chart(svg, view, w, title))
		die("cannot write " + svg + ": " + strerror(errno));
	if (!histogram_svg.empty() && !write_histogram_chart(histogram_svg, view, w, ""))
		die("cannot write " + histogram_svg + ": " + strerror(errno));
	if (!timeline_svg.empty() && !write_timeline_chart(timeline_svg, view, h, w, title))
		die("cannot write " + timeline_svg + ": " + strerror(errno));
	return 0;
}
