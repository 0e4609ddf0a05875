/*
 * The charts of a window, as SVG: a bar of wait time per second for each top
 * state, and the distribution of each top state's waits on a logarithmic
 * time axis.
 */
#include <algorithm>
#include <cmath>
#include <ctime>

#include "qzws.h"

/* A state's label: its event, and what the grouping adds */
static std::string
label(const View &view, const Group &g)
{
	// Grouping holds a single value, so at most one of the tests below applies: kind of process,
	// database and role go before the event, and a query goes after it.
	std::string s = event_label(g);

	if (view.grouping == Grouping::backend)
		s = g.backend_type + " · " + s;
	if (view.grouping == Grouping::database)
		s = database_name(g.who) + " · " + s;
	if (view.grouping == Grouping::user)
		s = role_name(g.who) + " · " + s;
	if (view.grouping == Grouping::query)
	{
		std::string q = one_line(g.query, 40, true);

		// Without a query text the label falls back in steps: "-" when the group has no query id,
		// a fixed phrase for id 0, otherwise the id itself as a number.
		if (q.empty())
			q = !g.has_queryid ? "-" : g.queryid == 0 ? "(outside a statement)" : std::to_string(g.queryid);
		s += " · " + q;
	}
	return s + (g.affected ? " *" : "");
}

/* three significant digits, without an exponent */
std::string
figure(double v)
{
	// Each range picks the decimals that leave three digits: 123.4 gives "123", 12.34 gives "12.3"
	// and 1.234 gives "1.23".
	if (v >= 100)
		return format("%.0f", v);
	if (v >= 10)
		return format("%.1f", v);
	if (v >= 1)
		return format("%.2f", v);
	// Zero and negative values must leave here, because the logarithm below has no finite result
	// for them.
	if (v <= 0)
		return "0";
	// Below 1 the decimals grow with the leading zeros: for 0.01234 the floor of the logarithm is
	// -2, so 2 + 2 = 4 decimals give "0.0123". The cap of 6 keeps very small values short.
	return format("%.*f", std::min(6, 2 - (int) std::floor(std::log10(v))), v);
}

std::string
subtitle(const View &view, const Window &w)
{
	// A window counted from the last reset gets its own wording and whole seconds. Any other
	// window shows tenths, and says so when a reset fell inside it.
	if (w.since_reset)
		return format("since the last reset, %s to %s (%.0f s), on %s", clock_text(w.start).c_str(),
					  clock_text(w.end).c_str(), w.seconds(), view.server.c_str());
	return format("window of %.1f s, %s to %s, on %s%s", w.seconds(), clock_text(w.start).c_str(),
				  clock_text(w.end).c_str(), view.server.c_str(),
				  w.reset_inside ? " (reset inside the window)" : "");
}

static size_t
count_shown(const View &view, const Window &w)
{
	// A limit of zero or less means no limit. The sign is tested before the cast, since a negative
	// limit cast to size_t would become a huge number.
	return view.limit > 0 && (size_t) view.limit < w.groups.size() ? view.limit : w.groups.size();
}

static std::string
default_title(const View &view)
{
	const char *by = view.grouping == Grouping::query ? "query and event"
		: view.grouping == Grouping::backend ? "kind of process and event"
		: view.grouping == Grouping::database ? "database and event"
		: view.grouping == Grouping::user ? "role and event" : "event";

	return format("Wait time by %s%s", by, view.with_idle ? "" : " (non-idle)");
}

int
chart_width(int parts, const std::string &title, const std::string &subtitle_text)
{
	// The picture is as wide as its widest part: the drawing, the title at its larger bold size,
	// or the subtitle. The 20 added to the texts covers the 10 pixels at which they start and as
	// much again on the right.
	return std::max({parts, text_width(title, 16, true) + 20, text_width(subtitle_text) + 20});
}

// Works in two passes over the same first groups: the first measures labels and notes and finds
// the largest total, the second draws with those sizes. Returns false if the file cannot be opened
// or if closing it fails.
bool
write_bar_chart(const std::string &path, const View &view, const Window &w, const std::string &title)
{
	FILE	   *f = fopen(path.c_str(), "w");

	if (!f)
		return false;
	size_t		n = std::min<size_t>(count_shown(view, w), 12);
	// A window without length counts as one second, so that the rates below do not divide by zero.
	double		secs = w.seconds() > 0 ? w.seconds() : 1;
	double		max = 0;
	int			left = 160,
				note_w = 0;
	std::vector<std::string> notes;

	for (size_t i = 0; i < n; i++)
	{
		const Group &g = w.groups[i];
		// The share is taken of the non-idle total, so an idle state has none and shows the word
		// instead. The same branch keeps a zero total out of the division.
		std::string share = g.idle || w.nonidle_total <= 0 ? "idle"
			: format("%.1f %%", 100 * g.total / w.nonidle_total);

		max = std::max(max, g.total);
		left = std::max(left, text_width(label(view, g)) + 20);
		// Totals are in milliseconds: 30000 ms waited in a window of 10 s is 30000 / 1000 / 10 = 3
		// sessions waiting on average.
		notes.push_back(format("%s sessions · %s · %s waits/s · mean %s ms",
							   figure(g.total / 1000 / secs).c_str(), share.c_str(),
							   figure(g.calls / secs).c_str(), figure(g.total / g.calls).c_str()));
		note_w = std::max(note_w, text_width(notes.back()));
	}
	// The bar widths divide by max, so it must not stay zero.
	if (max <= 0)
		max = 1;
	const int	width = 420, bar_h = 22, gap = 8, top = 64;
	// Counting at least one row leaves room for the message of an empty window. Three bars need 64
	// + 3 * 30 + 24 = 178 pixels.
	int			height = top + (int) std::max<size_t>(n, 1) * (bar_h + gap) + 24;
	std::string heading = title.empty() ? default_title(view) : title;
	std::string sub = subtitle(view, w) + "; bars: sessions waiting on average (wait time per second)";
	int			total_w = chart_width(left + width + 6 + note_w + 20, heading, sub);

	fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
			"font-family=\"sans-serif\" font-size=\"13\">\n", total_w, height);
	fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
	fprintf(f, "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
			xml_text(heading).c_str());
	fprintf(f, "<text x=\"10\" y=\"44\" fill=\"#555\">%s</text>\n", xml_text(sub).c_str());
	int			y = top;

	if (n == 0)
		fprintf(f, "<text x=\"10\" y=\"%d\" fill=\"#555\">no waits in this window</text>\n", y + 16);
	for (size_t i = 0; i < n; i++)
	{
		const Group &g = w.groups[i];
		// The largest total fills the full 420 pixels and the others are in proportion to it; a
		// tiny one still gets a pixel so that it can be seen.
		double		bw = std::max(1.0, g.total / max * width);
		int			ty = y + bar_h - 6;

		fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", left - 8, ty,
				xml_text(label(view, g)).c_str());
		fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n",
				left, y, bw, bar_h, g.idle ? "#9aa7b4" : "#3b6ea8");
		fprintf(f, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", left + bw + 6, ty, xml_text(notes[i]).c_str());
		y += bar_h + gap;
	}
	fprintf(f, "</svg>\n");
	// Buffered output may reach the disk only at the close, so a failure there, such as a full
	// disk, has to count as a failure of the chart.
	return fclose(f) == 0;
}

static std::string
time_label(double ms)
{
	// The argument is in milliseconds and the unit follows its size: 0.5 becomes "500 µs", 10
	// becomes "10 ms" and 1000 becomes "1 s".
	if (ms < 1)
		return format("%g µs", ms * 1000);
	if (ms < 1000)
		return format("%g ms", ms);
	return format("%g s", ms / 1000);
}

/* the line under a state's name: its waits and percentiles */
static std::string
panel_note(const Group &g)
{
	// The count is summed from the buckets, so it is the number of waits the panel's bars stand
	// for.
	int64_t		n = 0;

	for (const auto &[lower, b] : g.hist)
		n += b.calls;
	return format("%lld waits · p50 %s · p99 %s ms", (long long) n, figure(g.p50).c_str(),
				  figure(g.p99).c_str());
}

// Chooses the states, derives one time axis common to all the panels from their buckets, then
// draws a panel per state and the axis beneath them. The file is opened only once the axis is
// known; false means that opening or closing it failed.
bool
write_histogram_chart(const std::string &path, const View &view, const Window &w, const std::string &title)
{
	// These point into w.groups, which stays unchanged while the chart is written.
	std::vector<const Group *> states;

	for (size_t i = 0; i < count_shown(view, w) && states.size() < 8; i++)
		if (w.groups[i].has_percentiles)
			states.push_back(&w.groups[i]);

	/* the axis: whole decades around every non-empty bucket */
	double		lo = 1e300, hi = 0;

	for (const Group *g : states)
		for (const auto &[lower, b] : g->hist)
		{
			// A logarithmic axis has no place for zero, so a bucket that starts there is drawn
			// from half its upper bound: 0 to 0.001 ms starts at 0.0005. If it is open as well, it
			// starts at 0.001.
			double		l = lower > 0 ? lower : (b.open ? 0.001 : b.upper / 2);
			// An open bucket has no upper bound to draw to. It ends at the state's longest wait,
			// or at twice its lower bound if that is further, which keeps it visibly wide.
			double		u = b.open ? std::max(lower * 2, g->max) : b.upper;

			lo = std::min(lo, l);
			hi = std::max(hi, u);
		}
	// With no state to draw, the axis still needs a valid range: 0.001 to 1000 ms, six decades.
	if (states.empty())
		lo = 0.001, hi = 1000;
	// The bounds are exponents of ten: waits from 0.3 to 45 ms give -1 and 2, an axis from 0.1 to
	// 100 ms.
	double		d0 = std::floor(std::log10(lo)), d1 = std::ceil(std::log10(hi));

	// Equal bounds, as when a single exact power of ten is both ends, would make xpos divide by
	// zero.
	if (d1 <= d0)
		d1 = d0 + 1;

	FILE	   *f = fopen(path.c_str(), "w");

	if (!f)
		return false;
	int			left = 230;

	for (const Group *g : states)
		left = std::max({left, text_width(label(view, *g)) + 20, text_width(panel_note(*g), 11) + 20});
	const int	width = 560, panel = 64, gap = 22, top = 86;
	int			height = top + (int) std::max<size_t>(states.size(), 1) * (panel + gap) + 40;
	auto		xpos = [&](double ms) {
		// With d0 = -1 and d1 = 2, a wait of 1 ms lies a third of the way along, about 187 pixels
		// right of left. The argument must be greater than zero.
		return left + (std::log10(ms) - d0) / (d1 - d0) * width;
	};
	std::string heading = title.empty() ? std::string("Distribution of wait times") : title;
	const std::string legend = "bars: the state's waits in each duration bucket "
		"(tallest = most); lines: p50, p95 (dashed), p99 (dotted)";
	/* room on the right for the last percentile's label */
	int			total_w = std::max(chart_width(left + width + 90, heading, subtitle(view, w)),
								   text_width(legend) + 20);

	fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
			"font-family=\"sans-serif\" font-size=\"13\">\n", total_w, height);
	fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
	fprintf(f, "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
			xml_text(heading).c_str());
	fprintf(f, "<text x=\"10\" y=\"44\" fill=\"#555\">%s</text>\n", xml_text(subtitle(view, w)).c_str());
	fprintf(f, "<text x=\"10\" y=\"62\" fill=\"#555\">%s</text>\n", xml_text(legend).c_str());
	if (states.empty())
		fprintf(f, "<text x=\"10\" y=\"%d\" fill=\"#555\">%s</text>\n", top + 16,
				view.histograms ? "no bucketed waits in this window" : "this server keeps no histograms");

	int			y = top;

	for (const Group *g : states)
	{
		// The tallest bucket is sought per state, so bar heights compare within a panel but not
		// between panels.
		int64_t		most = 0;

		for (const auto &[lower, b] : g->hist)
			most = std::max(most, b.calls);
		fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", left - 8,
				y + panel / 2, xml_text(label(view, *g)).c_str());
		fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#555\" font-size=\"11\">"
				"%s</text>\n", left - 8, y + panel / 2 + 15, xml_text(panel_note(*g)).c_str());
		fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f4f6f8\"/>\n",
				left, y, width, panel);
		for (const auto &[lower, b] : g->hist)
		{
			// These edges must follow the same rules as those that set the axis range above; if
			// the two differ, bars can fall outside the panel.
			double		l = lower > 0 ? lower : (b.open ? 0.001 : b.upper / 2);
			double		u = b.open ? std::max(lower * 2, g->max) : b.upper;
			double		x0 = xpos(l), x1 = xpos(u);
			double		h = (double) b.calls / (double) most * (panel - 4);

			// A pixel is taken off the width to part neighbouring bars, though never below one
			// pixel. The tooltip gives the bucket's real bounds, "0" and "longer" included, not
			// the substitutes used for drawing.
			fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#3b6ea8\">"
					"<title>%s to %s: %lld waits</title></rect>\n",
					x0, y + panel - h, std::max(1.0, x1 - x0 - 1), h,
					lower > 0 ? time_label(lower).c_str() : "0",
					b.open ? "longer" : time_label(b.upper).c_str(), (long long) b.calls);
		}
		struct
		{
			const char *name;
			double		v;
			const char *dash;
		}			marks[] = {{"p50", g->p50, ""}, {"p95", g->p95, "4,3"}, {"p99", g->p99, "2,2"}};
		/*
		 * Each line's label right of it; lines closer than a label's width
		 * share one label ("p95 p99") right of the last of them, so that no
		 * label covers another or another's line.
		 */
		std::string group;
		double		group_x = 0;

		for (int i = 0; i < 3; i++)
		{
			// A percentile below the axis, zero included, is drawn at its left edge; the logarithm
			// of zero would give no usable position.
			double		x = xpos(std::max(marks[i].v, std::pow(10.0, d0)));

			fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#c0392b\" "
					"stroke-width=\"1.5\"%s/>\n", x, y - 12, x, y + panel,
					*marks[i].dash ? format(" stroke-dasharray=\"%s\"", marks[i].dash).c_str() : "");
			// The pending label is written out once this line clears its text with 3 pixels to
			// spare on both sides. Otherwise the name joins the group below, and the label moves
			// along to this line.
			if (!group.empty() && x > group_x + 3 + text_width(group, 11) + 3)
			{
				fprintf(f, "<text x=\"%.1f\" y=\"%d\" fill=\"#c0392b\" font-size=\"11\">%s</text>\n",
						group_x + 3, y - 4, group.c_str());
				group.clear();
			}
			group += (group.empty() ? "" : " ") + std::string(marks[i].name);
			group_x = x;
		}
		// Each pass of the loop ends with a name pending, so the last group is still to be written
		// here.
		fprintf(f, "<text x=\"%.1f\" y=\"%d\" fill=\"#c0392b\" font-size=\"11\">%s</text>\n",
				group_x + 3, y - 4, group.c_str());
		y += panel + gap;
	}

	/* the time axis, a tick at every decade */
	fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333\"/>\n", left, y, left + width, y);
	for (double d = d0; d <= d1; d++)
	{
		double		x = xpos(std::pow(10.0, d));

		fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#333\"/>\n", x, y, x, y + 5);
		fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" font-size=\"11\">%s</text>\n",
				x, y + 18, time_label(std::pow(10.0, d)).c_str());
	}
	fprintf(f, "</svg>\n");
	return fclose(f) == 0;
}

/* A colour per wait class, each its own, the same in every chart */
const char *
class_color(const std::string &type)
{
	// The strings are literals, so the returned pointer stays valid and is not to be freed. A
	// class not listed here gets the grey at the end, as does the timeline's "(no event)".
	static const std::pair<const char *, const char *> colors[] = {
		{"LWLock", "#d1495b"}, {"Lock", "#8c2d04"}, {"IO", "#3b6ea8"},
		{"IPC", "#edae49"}, {"BufferPin", "#7b3294"}, {"Client", "#66a182"},
		{"Extension", "#2e4057"}, {"Timeout", "#17becf"}, {"Activity", "#bcbd22"},
		{"InjectionPoint", "#b8860b"}};

	for (const auto &[name, color] : colors)
		if (type == name)
			return color;
	return "#555555";
}

/* A round step for an axis that reaches max in about n steps */
double
axis_step(double max, int n)
{
	double		raw = max / n;
	// The power of ten at or below the raw step; max must be positive. For max 7 and n 4 the raw
	// step is 1.75 and p is 1, so the first round multiple that reaches it is 2.
	double		p = std::pow(10, std::floor(std::log10(raw)));

	for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
		if (m * p >= raw)
			return m * p;
	return 10 * p;
}

/* A round step of the clock for an axis of span seconds in about n steps */
static double
time_step(double span, int n)
{
	// Each step divides a day evenly, so ticks fall on the same clock times day after day. A span
	// of 600 s in 6 steps needs 100 s and gets 120.
	static const double steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800,
		3600, 7200, 10800, 21600, 43200, 86400};

	for (double s : steps)
		if (s * n >= span)
			return s;
	// Longer spans go by whole days: ten days in 6 steps need 1.67 days and get 2.
	return std::ceil(span / n / 86400) * 86400;
}

/* seconds east of UTC of the local time at epoch, so that hours fall on the clock's */
static double
utc_offset(double epoch)
{
	time_t		t = (time_t) epoch;
	struct tm	tm;

	localtime_r(&t, &tm);
	return (double) tm.tm_gmtoff;
}

/*
 * The window as a time series: per sample of the history, its wait time
 * per second (sessions waiting on average) stacked by wait class, each
 * sample as wide as its interval; the legend names each class's top events.
 */
bool
write_timeline_chart(const std::string &path, const View &view, const History &h,
					 const Window &w, const std::string &title)
{
	struct Sample
	{
		double		start, end;
		std::map<std::string, double> by_class;	/* ms */
	};
	// Keyed by start time, so rows with the same start gather into one sample and the samples come
	// out in order of time.
	std::map<double, Sample> samples;
	std::map<std::string, double> class_total;
	std::map<std::string, std::map<std::string, double>> event_total;

	for (const HistoryRow &r : h.rows)
	{
		// Leaving idle rows out here keeps them from the columns, the value axis and the legend's
		// shares alike.
		if (r.idle && !view.with_idle)
			continue;
		std::string cls = r.has_event ? r.type : "(no event)";
		Sample	   &s = samples[r.start];

		s.start = r.start;
		s.end = r.end;
		/* the time waited inside the sample, where the history keeps it */
		double		v = r.has_wait_time ? r.wait_time : r.total;

		s.by_class[cls] += v;
		class_total[cls] += v;
		event_total[cls][r.has_event ? r.event : "(no event)"] += v;
	}
	for (const HistoryRow &r : h.rows)
	{
		/* samples without non-idle waits still take their place */
		Sample	   &s = samples[r.start];

		s.start = r.start;
		s.end = r.end;
	}

	std::vector<std::string> classes;

	// Classes without any waited time are dropped, so the legend has no empty entries and the sum
	// of the rest is above zero whenever there is one.
	for (const auto &[c, t] : class_total)
		if (t > 0)
			classes.push_back(c);
	std::sort(classes.begin(), classes.end(), [&](const std::string &a, const std::string &b) {
		return class_total[a] > class_total[b];
	});

	double		t0 = w.start, t1 = w.end;
	double		ymax = 0;

	for (const auto &[k, s] : samples)
	{
		double		sum = 0;
		// The scale comes from the highest whole column, not the largest class. Samples without
		// length add nothing, and are skipped when drawing too.
		double		secs = s.end - s.start;

		for (const auto &[c, v] : s.by_class)
			sum += secs > 0 ? v / 1000 / secs : 0;
		ymax = std::max(ymax, sum);
	}
	if (ymax <= 0)
		ymax = 1;
	double		step = axis_step(ymax, 4);

	// Rounds the top up to a whole step: a peak of 3.4 has step 1 and gives 4. The small amount
	// subtracted stops a rounding error from adding a step when the peak is already on one.
	ymax = std::ceil(ymax / step - 1e-9) * step;
	if (t1 <= t0)
		t1 = t0 + 1;

	FILE	   *f = fopen(path.c_str(), "w");

	if (!f)
		return false;
	const int	left = 70, top = 64, plot_w = 760, plot_h = 300;
	int			legend_y = top + plot_h + 50;
	int			height = legend_y + 22 * (int) std::max<size_t>(classes.size(), 1) + 16;
	/* the legend: each class's share of the window and its top events */
	std::vector<std::string> legend;
	double		all = 0;
	int			legend_w = 0;

	for (const std::string &c : classes)
		all += class_total[c];
	for (const std::string &c : classes)
	{
		std::vector<std::pair<double, std::string>> events;

		for (const auto &[e, t] : event_total[c])
			events.push_back({t, e});
		// Sorting through reverse iterators puts the largest total first; the total leads the pair
		// for that reason.
		std::sort(events.rbegin(), events.rend());
		std::string text = format("%s %.1f %%", c.c_str(), 100 * class_total[c] / all);

		size_t		named = 0;

		/* the class's top three events, those of a tenth of a percent at least */
		while (named < events.size() && named < 3 && events[named].first >= all / 2000)
		{
			// Event shares are of the whole window, as the class's is, so they add up towards the
			// class's figure. The loop's bound of all / 2000 is 0.05 %, about where one decimal
			// starts to print 0.1.
			text += format("%s%s %.1f %%", named ? ", " : ": ", events[named].second.c_str(),
						   100 * events[named].first / all);
			named++;
		}
		if (named > 0 && named < events.size())
			text += ", …";
		legend.push_back(text);
		legend_w = std::max(legend_w, left + 22 + text_width(text) + 20);
	}
	std::string heading = title.empty() ? std::string("Wait time by class, per sample of the history") +
		(view.with_idle ? "" : " (non-idle)") : title;
	std::string sub = format("%zu samples, %s to %s (%.0f s), on %s; sessions waiting on average (wait time per second)",
							 samples.size(), clock_text(t0).c_str(), clock_text(t1).c_str(), t1 - t0,
							 view.server.c_str());
	int			total_w = std::max(chart_width(left + plot_w + 40, heading, sub), legend_w);
	auto		x_of = [&](double t) { return left + (t - t0) / (t1 - t0) * plot_w; };
	// SVG counts y downwards, so zero lies at the bottom of the plot and larger values get a
	// smaller y.
	auto		y_of = [&](double v) { return top + plot_h - v / ymax * plot_h; };

	fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
			"font-family=\"sans-serif\" font-size=\"13\">\n", total_w, height);
	fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
	fprintf(f, "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
			xml_text(heading).c_str());
	fprintf(f, "<text x=\"10\" y=\"44\" fill=\"#555\">%s</text>\n", xml_text(sub).c_str());

	/* the value axis and its grid */
	for (double v = 0; v <= ymax + step / 2; v += step)
	{
		// The loop runs half a step past ymax, so that errors from adding up step cannot lose the
		// top grid line.
		double		y = y_of(v);

		fprintf(f, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
				left, y, left + plot_w, y);
		fprintf(f, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n",
				left - 6, y + 4, format("%g", v).c_str());
	}
	/* the time axis: ticks on round times of the clock shown, about six */
	double		tick = time_step(t1 - t0, 6);
	// The first tick is rounded up in local time and then shifted back. Where the clock is 5.5
	// hours ahead of UTC, hourly ticks would otherwise land on the half hour.
	double		offset = utc_offset(t0);

	for (double t = std::ceil((t0 + offset) / tick) * tick - offset; t <= t1 + 1e-6; t += tick)
	{
		double		x = x_of(t);

		fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#999\"/>\n",
				x, top + plot_h, x, top + plot_h + 5);
		fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n",
				x, top + plot_h + 20, xml_text(clock_text(t).substr(0, tick >= 60 ? 5 : 8)).c_str());
	}

	/* one stacked column per sample, the largest class at the bottom */
	for (const auto &[k, s] : samples)
	{
		double		secs = s.end - s.start;
		// A sample reaching over the window's edge is cut off there, but secs remains its full
		// length, so its height is still the average over the whole sample.
		double		x0 = x_of(std::max(s.start, t0));
		double		x1 = x_of(std::min(s.end, t1));
		double		base = 0;

		if (secs <= 0)
			continue;
		// Going through classes in one fixed order keeps the layers in the same sequence in every
		// column and in the legend.
		for (const std::string &c : classes)
		{
			auto		it = s.by_class.find(c);

			if (it == s.by_class.end() || it->second <= 0)
				continue;
			double		v = it->second / 1000 / secs;

			// A rectangle is placed by its top edge, hence base + v for y; its height is the
			// distance down to the top of the layer below.
			fprintf(f, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n",
					x0, y_of(base + v), std::max(x1 - x0, 1.0), y_of(base) - y_of(base + v),
					class_color(c));
			base += v;
		}
	}
	fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333\"/>\n",
			left, top + plot_h, left + plot_w, top + plot_h);
	fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333\"/>\n",
			left, top, left, top + plot_h);

	/* the legend */
	int			y = legend_y;

	if (classes.empty())
		fprintf(f, "<text x=\"%d\" y=\"%d\" fill=\"#555\">no waits in this window</text>\n", left, y);
	for (size_t i = 0; i < classes.size(); i++)
	{
		fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"14\" fill=\"%s\"/>\n",
				left, y - 12, class_color(classes[i]));
		// The legend texts were built in the order of classes, so one index serves both.
		fprintf(f, "<text x=\"%d\" y=\"%d\">%s</text>\n", left + 22, y, xml_text(legend[i]).c_str());
		y += 22;
	}
	fprintf(f, "</svg>\n");
	return fclose(f) == 0;
}
