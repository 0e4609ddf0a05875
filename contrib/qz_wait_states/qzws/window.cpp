/*
 * The window between two readings.  A record is the same record in both
 * when its key and its entry time (first_seen) agree; then its waits in the
 * window are the difference.  A record seen only in the second reading
 * entered the table inside the window: all its waits are the window's, and
 * if its key was there before, it was evicted and came back, losing the
 * waits between the first reading and its eviction (such groups are
 * marked).  After a reset inside the window, the window starts at the
 * reset.  No figure is ever negative.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "qzws.h"

const char *
grouping_name(Grouping g)
{
	switch (g)
	{
		case Grouping::event:
			return "event";
		case Grouping::query:
			return "query";
		case Grouping::backend:
			return "backend";
		case Grouping::database:
			return "database";
		case Grouping::user:
			return "user";
	}
	return "event";
}

std::string
event_label(const Group &g)
{
	return g.event.empty() ? "(no event)" : g.type + ":" + g.event;
}

static std::string
identity(const Record &r)
{
	return record_key(r) + '\x1f' + r.first_seen;
}

/* after minus before, bucket by bucket, never below zero */
static Histogram
subtract(const Histogram &after, const Histogram *before, bool *clamped)
{
	Histogram	h;

	for (const auto &[lower, b] : after)
	{
		Bucket		d = b;

		if (before)
		{
			auto		it = before->find(lower);

			if (it != before->end())
				d.calls -= it->second.calls;
		}
		if (d.calls < 0)
		{
			*clamped = true;
			d.calls = 0;
		}
		if (d.calls > 0)
			h[lower] = d;
	}
	return h;
}

/*
 * The q-quantile of a histogram whose waits lie within [lo, hi]: the bucket
 * that holds that rank, its bounds narrowed to [lo, hi], linear inside it
 * (the server's estimate in the view, the same steps).
 */
static double
quantile(const Histogram &h, int64_t n, double q, double lo, double hi)
{
	double		rank = q * (double) n;
	double		cum = 0;

	for (const auto &[lower, b] : h)
	{
		double		count = (double) b.calls;

		if (count == 0 || cum + count < rank)
		{
			cum += count;
			continue;
		}
		double		blo = std::max(lower, lo);
		double		bhi = b.open ? hi : std::min(b.upper, hi);

		if (bhi < blo)
			bhi = blo;
		double		v = blo + (bhi - blo) * ((rank - cum) / count);

		return std::min(std::max(v, lo), hi);
	}
	return hi;
}

/*
 * The q-quantile v of n waits within [lo, hi] that add up to total: the
 * k = ceil(q n) shortest are at most v and the others at most hi, so
 * v >= (total - (n - k) hi) / k; the n - k + 1 longest are at least v and
 * the others at least lo, so v <= (total - (k - 1) lo) / (n - k + 1).  Waits
 * of one duration come out at that duration, and no percentile contradicts
 * the mean.
 */
static double
bounded_by_total(double v, int64_t n, double q, double lo, double hi, double total)
{
	int64_t		k = std::max<int64_t>(1, std::min<int64_t>(n, (int64_t) std::ceil(q * (double) n - 1e-9)));
	double		least = (total - (double) (n - k) * hi) / (double) k;
	double		most = (total - (double) (k - 1) * lo) / (double) (n - k + 1);

	if (least > most)
		return v;
	return std::min(std::max(v, least), most);
}

void
set_percentiles(Group &g, int64_t n, double lo, double hi)
{
	const double qs[3] = {0.50, 0.95, 0.99};
	double	   *out[3] = {&g.p50, &g.p95, &g.p99};

	g.has_percentiles = true;
	for (int i = 0; i < 3; i++)
	{
		*out[i] = quantile(g.hist, n, qs[i], lo, hi);
		/* the total is that of the histogram's waits only when it holds them all */
		if (n == g.calls)
			*out[i] = bounded_by_total(*out[i], n, qs[i], lo, hi, g.total);
	}
}

/*
 * The percentiles of a group.  Since the reset its waits lie between the
 * records' shortest and longest, as the view has it.  In a window those
 * are bounds only, as are the outer bounds of the window's non-empty
 * buckets; the window's count and total narrow them more (each of n waits
 * is at most the total less n - 1 shortest ones): a single wait is known
 * exactly.
 */
static void
estimate_percentiles(Group &g, bool window)
{
	int64_t		n = 0;

	for (const auto &[lower, b] : g.hist)
		n += b.calls;
	if (n == 0 || g.hist_unknown)
		return;

	double		lo = g.min,
				hi = g.max;

	if (window)
	{
		const Bucket &first = g.hist.begin()->second;
		const Bucket &last = g.hist.rbegin()->second;

		lo = std::max(lo, first.lower);
		if (!last.open)
			hi = std::min(hi, last.upper);
		if (n == g.calls)
		{
			hi = std::min(hi, g.total - (double) (n - 1) * lo);
			lo = std::max(lo, g.total - (double) (n - 1) * hi);
		}
		if (hi < lo)
			hi = lo;
		g.min = lo;
		g.max = hi;
	}
	set_percentiles(g, n, lo, hi);
}

static void
add_histogram(Histogram &into, const Histogram &h)
{
	for (const auto &[lower, b] : h)
	{
		Bucket	   &d = into[lower];
		int64_t		calls = d.calls + b.calls;

		d = b;
		d.calls = calls;
	}
}

/*
 * The time waited inside the window, by group: the difference of the
 * keys' wait time so far between the readings, which counts a wait in
 * progress for its part inside the window, once.  A key whose record was
 * evicted and came back, or that is new, waited all its time since inside.
 * The rest of a key's wait time beyond its ended waits is kept by key, for
 * the split of each query's time.
 */
static void
add_wait_time(const Snapshot *before, const Snapshot &after, Grouping grouping, bool with_idle,
			  const std::map<std::string, double> &key_total,
			  std::map<std::string, Group> &groups, Window &w)
{
	std::map<std::string, double> old,
				now;
	std::map<std::string, const Record *> keys;

	if (before)
		for (const LiveRow &l : before->live)
			old[identity(l.key)] += l.wait_time;
	for (const LiveRow &l : after.live)
	{
		auto		[it, fresh] = now.emplace(identity(l.key), l.wait_time);

		if (!fresh)
			it->second += l.wait_time;
		keys.emplace(identity(l.key), &l.key);
	}
	std::map<std::string, LiveRow> by_key;

	for (const auto &[id, wt] : now)
	{
		const Record &r = *keys[id];
		const std::string key = record_key(r);
		double		in_window = wt;
		auto		prev = old.find(id);

		/* a key without a record at the first reading had only published waits */
		if (prev == old.end())
			prev = old.find(key + '\x1f');
		if (prev != old.end())
			in_window = std::max(wt - prev->second, 0.0);
		LiveRow    &k = by_key[key];

		k.key = r;
		k.wait_time += in_window;
		if (r.idle && !with_idle)
			continue;
		group_of(groups, r, grouping).wait_time += in_window;
	}
	for (auto &[key, k] : by_key)
	{
		auto		t = key_total.find(key);

		k.wait_time -= t == key_total.end() ? 0 : t->second;
		w.wait_beyond_total.push_back(k);
	}
}

/* Most wait time first, then most total, then most calls */
void
sort_groups(Window &w)
{
	std::sort(w.groups.begin(), w.groups.end(),
			  [](const Group &a, const Group &b) {
				  if (a.wait_time != b.wait_time)
					  return a.wait_time > b.wait_time;
				  if (a.total != b.total)
					  return a.total > b.total;
				  return a.calls > b.calls;
			  });
}

Window
make_window(const Snapshot *before, const Snapshot &after, Grouping grouping, bool with_idle)
{
	Window		w;

	if (before && before->stats_reset != after.stats_reset)
	{
		w.reset_inside = true;
		before = nullptr;
	}
	w.end = after.at;
	if (before)
	{
		w.start = before->at;
		w.evictions = std::max<int64_t>(0, after.dealloc - before->dealloc);
	}
	else
	{
		/* since the reset; a restart that loaded the file brings older rows */
		w.start = after.stats_reset;
		w.since_reset = !w.reset_inside;
		w.evictions = after.dealloc;
		if (!w.reset_inside)
			for (const Record &r : after.records)
				if (!r.first_seen.empty())
					w.start = std::min(w.start, strtod(r.first_seen.c_str(), nullptr));
	}

	/*
	 * Records by identity, summed: rows whose query id is hidden from the role
	 * may share one.
	 */
	std::map<std::string, Record> old, now;
	std::map<std::string, std::set<std::string>> old_ids, new_ids;

	auto		sum_into = [](std::map<std::string, Record> &m, const Record &r) {
		auto		[it, fresh] = m.emplace(identity(r), r);

		if (!fresh)
		{
			it->second.calls += r.calls;
			it->second.total += r.total;
			it->second.min = std::min(it->second.min, r.min);
			it->second.max = std::max(it->second.max, r.max);
		}
	};
	if (before)
		for (const Record &r : before->records)
		{
			sum_into(old, r);
			old_ids[record_key(r)].insert(identity(r));
		}
	for (const Record &r : after.records)
	{
		sum_into(now, r);
		new_ids[record_key(r)].insert(identity(r));
	}

	std::map<std::string, Group> groups;
	std::set<std::string> hist_done;
	std::map<std::string, double> key_total;	/* the window's ended waits by key */

	for (const auto &[id, r] : now)
	{
		const std::string key = record_key(r);
		auto		prev = old.find(id);
		int64_t		calls = r.calls;
		double		total = r.total;
		bool		affected = false;

		if (prev != old.end())
		{
			calls -= prev->second.calls;
			total -= prev->second.total;
			if (calls < 0 || total < 0)
			{
				calls = std::max<int64_t>(calls, 0);
				total = std::max(total, 0.0);
				affected = true;
			}
		}
		else if (old_ids.count(key))
			affected = true;

		key_total[key] += total;
		if (r.idle && !with_idle)
			continue;

		Group	   &g = group_of(groups, r, grouping);

		if (calls > 0)
		{
			/* bounds of the window's waits: the records' lifetime extremes */
			g.min = g.calls > 0 ? std::min(g.min, r.min) : r.min;
			g.max = g.calls > 0 ? std::max(g.max, r.max) : r.max;
			g.affected |= affected;
		}
		g.calls += calls;
		g.total += total;

		/*
		 * Histograms come by key: when the key holds the same records in
		 * both readings the difference is exact; when none of them was there
		 * before, the second reading is the window's; otherwise (rows of
		 * hidden query ids, some evicted) it is clamped and marked.
		 */
		if (!hist_done.insert(key).second)
			continue;
		if (after.unsure.count(key) || (before && before->unsure.count(key)))
			g.hist_unknown = true;
		auto		h = after.histograms.find(key);

		if (h == after.histograms.end())
		{
			g.hist_unknown |= after.unbucketed.count(key) > 0;
			continue;
		}
		const Histogram *base = nullptr;
		bool		clamped = false;

		if (before)
		{
			auto		bh = before->histograms.find(key);
			const std::set<std::string> &ids = new_ids[key];
			auto		was = old_ids.find(key);
			bool		any_old = false;

			for (const std::string &i : ids)
				any_old |= old.count(i) > 0;
			if (any_old && bh != before->histograms.end())
			{
				base = &bh->second;
				if (was == old_ids.end() || was->second != ids)
					clamped = true;
			}
		}
		add_histogram(g.hist, subtract(h->second, base, &clamped));
		g.affected |= clamped;

		/* waits in no bucket leave the distribution unknown, as in the view */
		auto		u = after.unbucketed.find(key);

		if (u != after.unbucketed.end())
		{
			int64_t		was = 0;

			if (base && before->unbucketed.count(key))
				was = before->unbucketed.at(key);
			g.hist_unknown |= u->second > was;
		}
	}

	for (const auto &[id, r] : old)
		if (!now.count(id))
			w.lost_states++;

	bool		live = after.has_live && (before == nullptr || before->has_live);

	if (live)
		add_wait_time(before, after, grouping, with_idle, key_total, groups, w);
	for (auto &[k, g] : groups)
	{
		if (!live)
			g.wait_time = g.total;
		if (g.calls == 0 && g.wait_time <= 0)
			continue;
		if (g.calls > 0)
			estimate_percentiles(g, before != nullptr);
		if (!g.idle)
			w.nonidle_total += g.total;
		w.groups.push_back(g);
	}
	sort_groups(w);

	w.has_in_progress = after.has_current;
	for (const InProgress &p : after.current)
		if (with_idle || !p.idle)
			w.in_progress.push_back(p);
	return w;
}

double
Window::nonidle_wait() const
{
	double		sum = 0;

	for (const Group &g : groups)
		if (!g.idle)
			sum += g.wait_time;
	return sum;
}

double
window_uncertainty(const Window &w)
{
	return w.seconds() > 0 ? 100 * MERGE_INTERVAL / w.seconds() : 0;
}

std::string
short_window_note(const Window &w)
{
	double		u = window_uncertainty(w);

	if (u <= 5 || w.since_reset)
		return "";
	return format("a window of %.1f s is short against the merges of waits (about one a second per "
				  "process): its figures may be off by up to about %.0f %%", w.seconds(), std::min(u, 100.0));
}
