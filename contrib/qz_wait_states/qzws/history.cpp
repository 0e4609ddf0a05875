/*
 * A past window, from the history that the server keeps: the samples that
 * overlap the window asked for, added up into the same groups as a live
 * window's, with percentiles from the kept keys' bucket differences.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <set>

#include "qzws.h"

/* An int8[] as text: {1,2,3} */
static std::vector<int64_t>
int_array(const std::string &s)
{
	// Braces and commas are stepped over alike, so the numbers come out in the array's order, and
	// {} or an empty text gives an empty vector.
	std::vector<int64_t> v;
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
		// strtoll leaves end at p where it finds no number; without this stop the loop would stay
		// at that character for ever.
		if (end == p)
			break;
		p = end;
	}
	return v;
}

/*
 * --since and --until, read as the user reads the times qzws prints: in
 * the client's time zone (TZ) unless the text names an offset.
 */
static bool
read_number(const char **p, int digits, int *out)
{
	// Takes exactly the given count of digits: "0930" read with two gives 9 and leaves p at "30".
	// p and out change on success only, and the terminating zero is not a digit, so the scan
	// cannot run past the text.
	int			v = 0;

	for (int i = 0; i < digits; i++)
	{
		if (!isdigit((unsigned char) (*p)[i]))
			return false;
		v = v * 10 + ((*p)[i] - '0');
	}
	*p += digits;
	*out = v;
	return true;
}

/* HH:MM[:SS[.fff]] into tm, the fraction apart */
static bool
read_clock(const char **p, struct tm *tm, double *frac)
{
	if (!read_number(p, 2, &tm->tm_hour) || **p != ':')
		return false;
	(*p)++;
	if (!read_number(p, 2, &tm->tm_min))
		return false;
	tm->tm_sec = 0;
	*frac = 0;
	if (**p == ':')
	{
		(*p)++;
		if (!read_number(p, 2, &tm->tm_sec))
			return false;
		if (**p == '.')
		{
			// strtod starts at the point itself, so ".25" gives 0.25. The fraction travels apart
			// because struct tm holds whole seconds; parse_time_arg adds it to the finished
			// instant.
			char	   *end;

			*frac = strtod(*p, &end);
			if (end == *p + 1)
				return false;
			*p = end;
		}
	}
	// The ranges are tested only here, so 24:00 and a seconds figure of 60 are parsed first and
	// then refused.
	return tm->tm_hour < 24 && tm->tm_min < 60 && tm->tm_sec < 60;
}

/* nothing (the client's zone), Z, UTC, +HH, +HHMM or +HH:MM: seconds east of UTC */
static bool
read_offset(const char *p, bool *given, long *east)
{
	int			h = 0,
				m = 0;

	*given = false;
	*east = 0;
	while (*p == ' ')
		p++;
	// An absent offset and an explicit zero one both leave east at 0; given is what tells the
	// client's zone from UTC.
	if (*p == '\0')
		return true;
	*given = true;
	if (strcmp(p, "Z") == 0 || strcmp(p, "z") == 0 || strcasecmp(p, "UTC") == 0)
		return true;
	if (*p != '+' && *p != '-')
		return false;
	int			sign = *p++ == '-' ? -1 : 1;

	if (!read_number(&p, 2, &h))
		return false;
	if (*p == ':')
		p++;
	if (*p && !read_number(&p, 2, &m))
		return false;
	*east = sign * (h * 3600L + m * 60L);
	// "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. Anything left after the offset is refused,
	// which also covers stray text after a date or a clock time, since parse_time_arg hands the
	// rest of its text to this function.
	return *p == '\0' && h <= 15 && m < 60;
}

/* "-1 hour", "-90 s", "-1 h 30 min": seconds back from now */
static bool
read_span(const char *p, double *seconds)
{
	static const struct
	{
		const char *name;
		double		seconds;
	}			units[] = {
		{"s", 1}, {"sec", 1}, {"secs", 1}, {"second", 1}, {"seconds", 1},
		{"m", 60}, {"min", 60}, {"mins", 60}, {"minute", 60}, {"minutes", 60},
		{"h", 3600}, {"hour", 3600}, {"hours", 3600},
		{"d", 86400}, {"day", 86400}, {"days", 86400},
	};
	bool		any = false;

	*seconds = 0;
	// The one minus covers all the terms: "-1 h 30 min" adds 3600 and 1800 to give 5400.
	if (*p++ != '-')
		return false;
	for (;;)
	{
		while (*p == ' ')
			p++;
		// The text may end only between terms, and any is still false for a bare "-", which is
		// refused.
		if (*p == '\0')
			return any;
		// strtod alone would also take a sign, "inf" or "nan", so a digit is required first.
		if (!isdigit((unsigned char) *p))
			return false;
		char	   *end;
		double		n = strtod(p, &end);

		p = end;
		while (*p == ' ')
			p++;
		const char *word = p;

		while (isalpha((unsigned char) *p))
			p++;
		std::string unit(word, p - word);
		bool		known = false;

		for (const auto &u : units)
			if (strcasecmp(unit.c_str(), u.name) == 0)
			{
				*seconds += n * u.seconds;
				known = true;
			}
		// A number without a unit leaves an empty word, which matches no name, so "-90" is
		// refused.
		if (!known)
			return false;
		any = true;
	}
}

/* a broken-down time as an instant: in the client's zone, or at an offset */
static double
instant(struct tm tm, bool zoned, long east)
{
	// timegm reads the fields as UTC, so the offset is taken off again: 09:30 at +02 is 34200 -
	// 7200 = 27000 s into the UTC day, that is 07:30. The struct comes by value because both
	// conversions normalise the one they are given.
	if (zoned)
		return (double) timegm(&tm) - east;
	// A negative tm_isdst lets mktime work out whether summer time applies on that date.
	tm.tm_isdst = -1;
	return (double) mktime(&tm);
}

// Tries the forms in turn: now, a span back, today or yesterday, a time of day, a date. A relative
// result stays a span, so that read_history can count it back from the server's clock; the others
// become an epoch here, from this machine's clock. On false, out may be partly filled and must not
// be used.
bool
parse_time_arg(const std::string &text, TimeArg *out)
{
	const char *p = text.c_str();
	struct tm	tm = {};
	double		frac = 0;
	time_t		now = time(nullptr);
	bool		zoned;
	long		east;

	out->given = true;
	out->relative = false;
	while (*p == ' ')
		p++;
	if (strcasecmp(p, "now") == 0)
	{
		out->relative = true;
		out->seconds = 0;
		return true;
	}
	if (*p == '-')
	{
		out->relative = true;
		return read_span(p, &out->seconds);
	}
	if (strcasecmp(p, "today") == 0 || strcasecmp(p, "yesterday") == 0)
	{
		localtime_r(&now, &tm);
		tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
		// On the first of a month this gives day 0, which mktime turns into the last day of the
		// month before.
		if (tolower((unsigned char) *p) == 'y')
			tm.tm_mday--;
		out->epoch = instant(tm, false, 0);
		return true;
	}

	/* a time of day, as the header prints it: its latest instant not after now */
	if (isdigit((unsigned char) p[0]) && isdigit((unsigned char) p[1]) && p[2] == ':')
	{
		if (!read_clock(&p, &tm, &frac) || !read_offset(p, &zoned, &east))
			return false;
		// The date must be today's at the named offset, which can differ from UTC's: at 23:30 UTC
		// with +02, now + 7200 falls on the next day. gmtime_r then splits the shifted time
		// without applying a zone of its own.
		time_t		shifted = now + east;
		struct tm	day;

		if (zoned)
			gmtime_r(&shifted, &day);
		else
			localtime_r(&now, &day);
		tm.tm_year = day.tm_year;
		tm.tm_mon = day.tm_mon;
		tm.tm_mday = day.tm_mday;
		out->epoch = instant(tm, zoned, east) + frac;
		// At 09:00, "09:30" lies ahead and so means yesterday's. The second of slack is there
		// because now is cut to whole seconds: a time with a fraction inside the current second
		// stays today's.
		if (out->epoch > (double) now + 1)
		{
			tm.tm_mday--;
			out->epoch = instant(tm, zoned, east) + frac;
		}
		return true;
	}

	/* a date, and a time of day after a space or T */
	int			year,
				mon,
				mday;

	// The tests run left to right and stop at the first mismatch, so p is not moved beyond the end
	// of a short text.
	if (!read_number(&p, 4, &year) || *p++ != '-' || !read_number(&p, 2, &mon) ||
		*p++ != '-' || !read_number(&p, 2, &mday) || mon < 1 || mon > 12 || mday < 1)
		return false;
	// struct tm counts years from 1900 and months from 0: 2027-01 becomes 127 and 0.
	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = mday;
	// The digit after the separator matters: in "2027-01-04 +02" the space leads to an offset,
	// which is left for read_offset, and the time stays midnight.
	if ((*p == ' ' || *p == 'T' || *p == 't') && isdigit((unsigned char) p[1]))
	{
		p++;
		if (!read_clock(&p, &tm, &frac))
			return false;
	}
	if (!read_offset(p, &zoned, &east))
		return false;
	out->epoch = instant(tm, zoned, east) + frac;

	/* a day the month lacks (02-30) is not read as one of the next month */
	struct tm	back;
	// The instant is split again in the zone it was read in, hence east is added back. For
	// 2027-02-30 the conversion gave 2 March, so the day comes back as 2, not 30, and the text is
	// refused.
	time_t		t = (time_t) (out->epoch + (zoned ? east : 0));

	if (zoned)
		gmtime_r(&t, &back);
	else
		localtime_r(&t, &back);
	return back.tm_mday == mday;
}

// Checks that the history exists and is on, settles the window's bounds, then fetches the samples
// that overlap it. Failures end the program through die. Rows that the owner filter rejects are
// dropped here, so history_window sees only what it has to add up.
History
read_history(Server &server, const TimeArg &since, const TimeArg &until)
{
	History		h;
	PGresult   *res;

	// to_regclass gives null for a missing table where a plain cast would raise an error. The two
	// column tests let the later query work with a history table that lacks min_time or wait_time.
	res = run(server,
			  "SELECT pg_catalog.to_regclass($1) IS NOT NULL,"
			  "       EXISTS (SELECT FROM pg_catalog.pg_attribute"
			  "                WHERE attrelid = pg_catalog.to_regclass($1) AND attname = 'min_time'"
			  "                  AND NOT attisdropped),"
			  "       EXISTS (SELECT FROM pg_catalog.pg_attribute"
			  "                WHERE attrelid = pg_catalog.to_regclass($1) AND attname = 'wait_time'"
			  "                  AND NOT attisdropped)",
			  {server.schema + ".qz_wait_states_history"});
	if (value(res, 0, 0) != "t")
		die("the extension qz_wait_states on this server has no history: run ALTER EXTENSION qz_wait_states UPDATE");
	h.has_min = value(res, 0, 1) == "t";
	bool		has_wait_time = value(res, 0, 2) == "t";
	PQclear(res);

	res = run(server,
			  "SELECT history_bytes, extract(epoch FROM history_start), extract(epoch FROM history_end),"
			  " extract(epoch FROM pg_catalog.now()),"
			  " extract(epoch FROM pg_catalog.current_setting('qz_wait_states.history_interval')::interval)"
			  " FROM " + server.schema + ".qz_wait_states_info");
	if (value(res, 0, 0) == "0")
		die("the history of qz_wait_states is off on this server: set qz_wait_states.history_interval and restart the server");
	h.any = !PQgetisnull(res, 0, 1);
	h.ring_start = number(res, 0, 1);
	h.ring_end = number(res, 0, 2);
	// The server's clock, so a relative bound does not depend on how this machine's clock is set.
	double		now = number(res, 0, 3);

	h.sample_interval = number(res, 0, 4);
	PQclear(res);
	auto		at = [now](const TimeArg &t) { return t.relative ? now - t.seconds : t.epoch; };

	h.until = until.given ? at(until) : now;
	h.until_given = until.given;
	/* without --since: all that the history holds */
	h.whole = !since.given;
	// An empty history has no start to use, so the window becomes the last second before until,
	// just enough to pass the check below and reach the note that there are no samples.
	h.since = h.whole ? (h.any ? h.ring_start : h.until - 1) : at(since);
	if (h.until <= h.since)
		die("the window is empty: --until must come after --since");

	// Absent columns are selected as typed NULLs, so the column numbers below hold for every table
	// layout. The overlap test leaves out a sample that ends exactly at since or starts exactly at
	// until; one that straddles a bound is taken whole.
	res = run(server,
			  "SELECT extract(epoch FROM sample_start), extract(epoch FROM sample_end),"
			  "       backend_type, queryid, wait_event_type, wait_event, idle,"
			  "       calls, total_time, max_time, kept, reset, evictions, buckets, "
			  + std::string(h.has_min ? "min_time" : "NULL::float8")
			  + std::string(has_wait_time ? ", wait_time" : ", NULL::float8")
			  + std::string(server.has_owner_columns ? ", dbid, userid" : ", NULL::oid, NULL::oid") +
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
		// The has_ flags keep an SQL null apart from a real 0 or an empty text, which the values
		// alone would not show.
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
		if (!PQgetisnull(res, i, 13))
			r.buckets = int_array(value(res, i, 13));
		r.has_min = !PQgetisnull(res, i, 14);
		r.min = number(res, i, 14);
		r.has_wait_time = !PQgetisnull(res, i, 15);
		r.wait_time = number(res, i, 15);
		r.who.has_dbid = !PQgetisnull(res, i, 16);
		r.who.dbid = (uint32_t) strtoul(value(res, i, 16).c_str(), nullptr, 10);
		r.who.has_userid = !PQgetisnull(res, i, 17);
		r.who.userid = (uint32_t) strtoul(value(res, i, 17).c_str(), nullptr, 10);
		/* a sample's rows of the keys it did not keep are of no one database or role */
		r.who.rest = !r.kept && owners_tracked(server);
		if (owner_filter.active() && !owner_filter.passes(r.who))
		{
			// Remembered so that history_window can tell the user that these rows are missing from
			// the totals.
			h.rest_left_out |= r.who.rest;
			continue;
		}
		h.rows.push_back(r);
	}
	PQclear(res);
	read_owner_names(server);
	return h;
}

/* Bounds of bucket i, as the server's histograms have them */
static double
bucket_lower(int i)
{
	// Each bucket doubles the one before: bucket 3 runs from 4 / 1000 = 0.004 to 8 / 1000 = 0.008.
	// Bucket 0 has to be a special case, since its shift count would be -1.
	return i == 0 ? 0.0 : (double) (1ULL << (i - 1)) / 1000.0;
}

// Equals bucket_lower(i + 1), so the buckets meet without gaps.
static double
bucket_upper(int i)
{
	return (double) (1ULL << i) / 1000.0;
}

// Adds the rows up by group, then derives each group's bounds and percentiles, sorts, and writes
// the notes. The order matters: bounds need the complete histogram, and whether a maximum or
// minimum is known depends on all the rows of the group.
Window
history_window(const History &h, Grouping grouping, bool with_idle,
			   std::vector<std::string> *notes)
{
	Window		w;
	std::map<std::string, Group> groups;
	std::map<const Group *, bool> max_known,	/* entries of groups never move */
				min_known;
	std::set<double> samples, resets;
	std::map<double, int64_t> evictions;

	// Starts inside out, so that the rows' own bounds replace both ends. The window reported is
	// thus the span of the samples found, which can be wider than the one asked for.
	w.start = h.until;
	w.end = h.since;
	for (const HistoryRow &r : h.rows)
	{
		w.start = std::min(w.start, r.start);
		w.end = std::max(w.end, r.end);
		samples.insert(r.start);
		if (r.reset)
			resets.insert(r.end);
		// Assigned, not added: a sample has many rows, and its eviction figure must count once.
		evictions[r.start] = r.evictions;
		// Skipped only after the sample is noted, so a sample with nothing but idle rows still
		// counts towards the span and the number of samples.
		if (r.idle && !with_idle)
			continue;

		Group	   &g = group_of(groups, r, grouping);

		/* the time waited inside the samples, waits in progress at their ends included */
		g.wait_time += r.has_wait_time ? r.wait_time : r.total;
		// A row without ended waits adds wait time only; it must not touch the maximum, the
		// minimum or whether they are known.
		if (r.calls <= 0)
			continue;
		g.calls += r.calls;
		g.total += r.total;

		/* the longest wait: known where every row tells it */
		auto		[mk, fresh] = max_known.emplace(&g, true);

		// One row without a maximum makes the group's unknown for good, though g.max still gathers
		// the largest one seen.
		mk->second = mk->second && r.has_max;
		if (r.has_max)
			g.max = std::max(g.max, r.max);
		/* and the shortest, where the history keeps it */
		auto		[nk, first] = min_known.emplace(&g, true);

		if (r.has_min)
			g.min = first || g.min == 0 ? r.min : std::min(g.min, r.min);
		nk->second = nk->second && r.has_min;
		// Written as b + 1 < size() because size() - 1 would wrap on an empty array. The array's
		// last element is not added.
		for (size_t b = 0; b + 1 < r.buckets.size() && b < 32; b++)
		{
			if (r.buckets[b] <= 0)
				continue;
			// Rows merge on the lower bound, which is the same double for the same b. The map's
			// order also puts the lowest bucket first and the highest last, as the bounds below
			// need.
			Bucket	   &into = g.hist[bucket_lower((int) b)];

			into.lower = bucket_lower((int) b);
			into.upper = bucket_upper((int) b);
			into.open = b == 31;
			into.calls += r.buckets[b];
		}
	}
	if (h.rows.empty())
	{
		// With no rows the ends are still inside out; the window asked for takes their place.
		w.start = h.since;
		w.end = h.until;
	}

	for (auto &[k, g] : groups)
	{
		if (g.calls == 0 && g.wait_time <= 0)
			continue;
		int64_t		n = 0;

		for (const auto &[lower, b] : g.hist)
			n += b.calls;
		if (n > 0)
		{
			/*
			 * Bounds of the waits: the buckets, narrowed by the samples'
			 * shortest and longest where every sample knows them.
			 */
			double		lo = g.hist.begin()->second.lower;
			const Bucket &last = g.hist.rbegin()->second;
			// The last bucket has no upper bound of its own, so the largest maximum seen stands
			// in, but never less than the bucket's lower bound.
			double		hi = last.open ? std::max(g.max, last.lower) : last.upper;

			// With waits in 0.004-0.008 and 0.016-0.032, a known maximum of 0.020 lowers hi from
			// 0.032 to 0.020, and a known minimum of 0.005 raises lo from 0.004 to 0.005.
			if (max_known[&g] && g.max > 0)
				hi = std::min(hi, g.max);
			if (min_known[&g])
				lo = std::max(lo, std::min(g.min, hi));
			g.min = lo;
			if (!max_known[&g])
				g.max = std::max(g.max, hi);
			set_percentiles(g, n, lo, hi);
		}
		else
			g.min = 0;
		if (!g.idle)
			w.nonidle_total += g.total;
		w.groups.push_back(g);
	}
	sort_groups(w);

	notes->push_back(format("from the history: %zu sample%s", samples.size(),
							samples.size() == 1 ? "" : "s"));
	if (h.rest_left_out)
		notes->push_back("the samples' rows of the keys they did not keep, which have no database or role, are left out");
	// Tested first, because without samples the history has no start or end to compare with. The
	// later test allows one sample interval at each end, and looks only at the bounds that the
	// user gave.
	if (!h.any)
		notes->push_back("the history holds no samples yet");
	else if ((!h.whole && h.since < h.ring_start - h.sample_interval) ||
			 (h.until_given && h.until > h.ring_end + h.sample_interval))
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
report_history(Server &server, const View &view, const TimeArg &since,
			   const TimeArg &until, bool json, const std::string &svg,
			   const std::string &histogram_svg, const std::string &timeline_svg,
			   const std::string &title)
{
	History		h = read_history(server, since, until);
	std::vector<std::string> notes;
	Window		w = history_window(h, view.grouping, view.with_idle, &notes);

	if (view.grouping == Grouping::query)
	{
		fill_query_texts(server, w, view.limit);
		w.queries.wanted = true;
		w.queries.unavailable = "no query times in a past window: the history keeps no figures of "
			"pg_stat_statements per sample, so each query's time is split only in a live window";
	}
	// The query texts were the last thing needed from the server, so the connection closes before
	// any output.
	PQfinish(server.conn);
	/* the line that said what qzws waited for, if any */
	run_cleanup();

	if (json)
	{
		print_json(stdout, view, w);
		// Notes go to stderr here, so that stdout holds nothing but the JSON.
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
		for (const std::string &l : query_time_lines(view, w))
			printf("%s\n", l.c_str());
	}
	// The charts come after the printed report, so a file that cannot be written does not cost the
	// user the table.
	if (!svg.empty() && !write_bar_chart(svg, view, w, title))
		die("cannot write " + svg + ": " + strerror(errno));
	if (!histogram_svg.empty() && !write_histogram_chart(histogram_svg, view, w, ""))
		die("cannot write " + histogram_svg + ": " + strerror(errno));
	if (!timeline_svg.empty() && !write_timeline_chart(timeline_svg, view, h, w, title))
		die("cannot write " + timeline_svg + ": " + strerror(errno));
	return 0;
}
