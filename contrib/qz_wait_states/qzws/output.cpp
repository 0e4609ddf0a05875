/*
 * What a window looks like to a person (a header and an aligned table, for
 * report and top alike) and to a script (JSON with the same figures).
 */
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "qzws.h"

std::string
format(const char *fmt, ...)
{
	char		buf[1024];
	va_list		ap;
	int			n;

	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n < 0)
		return "";
	if ((size_t) n < sizeof(buf))
		return std::string(buf, n);

	/* longer than the buffer: a cut could split a character */
	std::string out(n + 1, '\0');

	va_start(ap, fmt);
	vsnprintf(&out[0], out.size(), fmt, ap);
	va_end(ap);
	out.resize(n);
	return out;
}

bool		ascii_terminal = false;

/*
 * The length of the well-formed UTF-8 sequence at s[i] and its code point,
 * or 0 for a byte that starts none (overlong forms and surrogates
 * included).
 */
static size_t
utf8_at(const std::string &s, size_t i, uint32_t *cp)
{
	unsigned char c = s[i];
	size_t		n;
	uint32_t	v,
				least;

	if (c < 0x80)
	{
		*cp = c;
		return 1;
	}
	if (c >= 0xC2 && c <= 0xDF)
		n = 2, v = c & 0x1F, least = 0x80;
	else if (c >= 0xE0 && c <= 0xEF)
		n = 3, v = c & 0x0F, least = 0x800;
	else if (c >= 0xF0 && c <= 0xF4)
		n = 4, v = c & 0x07, least = 0x10000;
	else
		return 0;
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++)
	{
		unsigned char d = s[i + k];

		if ((d & 0xC0) != 0x80)
			return 0;
		v = v << 6 | (d & 0x3F);
	}
	if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
		return 0;
	*cp = v;
	return n;
}

/*
 * Each character of s, shown safely: controls (C0, DEL, C1) and what no
 * terminal or XML should get (U+FFFE, U+FFFF) as escapes, bytes that are not
 * UTF-8 as \xNN, and with ascii all that is not ASCII as \uNNNN.  One piece
 * per character, so that a cut never falls inside one or inside an escape.
 */
static std::vector<std::string>
printable_pieces(const std::string &s, bool ascii)
{
	std::vector<std::string> out;

	for (size_t i = 0; i < s.size();)
	{
		uint32_t	cp;
		size_t		n = utf8_at(s, i, &cp);

		if (n == 0)
			out.push_back(format("\\x%02X", (unsigned char) s[i])), n = 1;
		else if (cp < 0x20 || cp == 0x7F)
			out.push_back(format("\\x%02X", cp));
		else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF || (ascii && cp >= 0x80))
			out.push_back(format(cp > 0xFFFF ? "\\U%08X" : "\\u%04X", cp));
		else
			out.push_back(s.substr(i, n));
		i += n;
	}
	return out;
}

static std::string
joined(const std::vector<std::string> &pieces)
{
	std::string out;

	for (const std::string &p : pieces)
		out += p;
	return out;
}

std::string
printable(const std::string &s)
{
	return joined(printable_pieces(s, ascii_terminal));
}

/* characters, not bytes: what a terminal advances for text printable() made */
size_t
text_columns(const std::string &s)
{
	size_t		n = 0;

	for (unsigned char c : s)
		n += (c & 0xC0) != 0x80;
	return n;
}

std::string
one_line(const std::string &s, size_t max, bool for_svg)
{
	std::string folded;

	for (char c : s)
	{
		bool		space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';

		if (space && (folded.empty() || folded.back() == ' '))
			continue;
		folded += space ? ' ' : c;
	}
	while (!folded.empty() && folded.back() == ' ')
		folded.pop_back();

	std::vector<std::string> pieces = printable_pieces(folded, !for_svg && ascii_terminal);
	const std::string ellipsis = for_svg ? "\u2026" : "...";
	size_t		cols = 0;

	for (const std::string &p : pieces)
		cols += text_columns(p);
	if (cols <= max)
		return joined(pieces);

	std::string out;
	size_t		room = max - text_columns(ellipsis);

	cols = 0;
	for (const std::string &p : pieces)
	{
		if (cols + text_columns(p) > room)
			break;
		out += p;
		cols += text_columns(p);
	}
	while (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out + ellipsis;
}

/* a JSON string: valid UTF-8 whatever came, controls escaped */
std::string
json_string(const std::string &s)
{
	std::string out = "\"";

	for (size_t i = 0; i < s.size();)
	{
		uint32_t	cp;
		size_t		n = utf8_at(s, i, &cp);

		if (n == 0)
			out += "\\ufffd", n = 1;
		else if (cp == '"' || cp == '\\')
			out += '\\', out += (char) cp;
		else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
			out += format("\\u%04x", cp);
		else
			out.append(s, i, n);
		i += n;
	}
	return out + "\"";
}

/* text for XML: only characters XML allows, and none that a terminal acts on */
std::string
xml_text(const std::string &s)
{
	std::string out;

	for (const std::string &p : printable_pieces(s, false))
	{
		if (p == "&")
			out += "&amp;";
		else if (p == "<")
			out += "&lt;";
		else if (p == ">")
			out += "&gt;";
		else if (p == "\"")
			out += "&quot;";
		else if (p == "'")
			out += "&apos;";
		else
			out += p;
	}
	return out;
}

std::string
clock_text(double epoch)
{
	time_t		t = (time_t) epoch;
	struct tm	tm;
	char		buf[32];

	localtime_r(&t, &tm);
	strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
	return buf;
}

static std::string
iso_text(double epoch)
{
	time_t		t = (time_t) std::floor(epoch);
	struct tm	tm;
	char		buf[48];

	/* in the zone of the text's times, with its offset */
	localtime_r(&t, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
	long		east = tm.tm_gmtoff;

	return format("%s.%03d%c%02ld:%02ld", buf, (int) ((epoch - std::floor(epoch)) * 1000),
				  east < 0 ? '-' : '+', labs(east) / 3600, labs(east) % 3600 / 60);
}

static std::string
duration_text(double s)
{
	if (s < 120)
		return format("%.1f s", s);
	if (s < 7200)
		return format("%d min %d s", (int) s / 60, (int) s % 60);
	return format("%d h %d min", (int) s / 3600, (int) s % 3600 / 60);
}

static size_t
shown(const View &view, const Window &w)
{
	return view.limit > 0 && (size_t) view.limit < w.groups.size() ? view.limit : w.groups.size();
}

std::vector<std::string>
header_lines(const View &view, const Window &w)
{
	std::vector<std::string> lines;
	double		secs = w.seconds();

	if (w.since_reset)
		lines.push_back(format("qz_wait_states on %s, since the last reset: %s, %s to %s",
							   printable(view.server).c_str(), duration_text(secs).c_str(),
							   clock_text(w.start).c_str(), clock_text(w.end).c_str()));
	else
		lines.push_back(format("qz_wait_states on %s, window of %s, %s to %s",
							   printable(view.server).c_str(), duration_text(secs).c_str(),
							   clock_text(w.start).c_str(), clock_text(w.end).c_str()));
	lines.push_back(format("waiting: %.2f sessions on average (non-idle wait time per second)%s",
						   secs > 0 ? w.nonidle_wait() / 1000 / secs : 0.0,
						   view.with_idle ? "; idle waits shown" : ""));
	if (view.ids_hidden)
		lines.push_back("query ids are hidden from this role (it lacks the privileges of pg_read_all_stats): grouped by " +
						std::string(grouping_name(view.grouping)));
	if (w.reset_inside)
		lines.push_back("the statistics were reset at " + clock_text(w.start) +
						", inside the window: the figures cover the " + duration_text(secs) + " since");
	if (w.evictions > 0 && !w.since_reset)
		lines.push_back(format("the table was full: %lld eviction pass%s inside the window removed %d wait state%s; "
							   "those marked * came back and miss their waits before that",
							   (long long) w.evictions, w.evictions == 1 ? "" : "es",
							   w.lost_states, w.lost_states == 1 ? "" : "s"));
	else if (w.evictions > 0)
		lines.push_back(format("the table was full: %lld eviction pass%s since the reset removed wait states",
							   (long long) w.evictions, w.evictions == 1 ? "" : "es"));
	return lines;
}

std::vector<std::string>
table_lines(const View &view, const Window &w)
{
	struct Column
	{
		std::string title;
		bool		right;
	};
	std::vector<Column> cols;
	std::vector<std::vector<std::string>> rows;
	double		secs = w.seconds() > 0 ? w.seconds() : 1;
	bool		marked = false;

	if (view.grouping == Grouping::backend)
		cols.push_back({"backend type", false});
	cols.push_back({"wait event", false});
	if (view.grouping == Grouping::query)
		cols.push_back({"query", false});
	for (const char *t : {"waiting", "share_%", "calls", "calls/s", "mean_ms"})
		cols.push_back({t, true});
	if (view.histograms)
		for (const char *t : {"p50_ms", "p95_ms", "p99_ms"})
			cols.push_back({t, true});
	if (view.grouping == Grouping::query)
		cols.push_back({"queryid", true});

	for (size_t i = 0; i < shown(view, w); i++)
	{
		const Group &g = w.groups[i];
		std::vector<std::string> row;

		if (view.grouping == Grouping::backend)
			row.push_back(printable(g.backend_type));
		row.push_back(printable(event_label(g)) + (g.affected ? " *" : ""));
		marked |= g.affected;
		if (view.grouping == Grouping::query)
			row.push_back(g.queryid == 0 && g.has_queryid ? "(outside a statement)"
						 : g.query.empty() ? "-" : one_line(g.query, 48));
		row.push_back(format("%.3f", g.wait_time / 1000 / secs));
		row.push_back(g.idle || w.nonidle_wait() <= 0 ? "-" : format("%.1f", 100 * g.wait_time / w.nonidle_wait()));
		row.push_back(format("%lld", (long long) g.calls));
		row.push_back(format("%.1f", g.calls / secs));
		row.push_back(g.calls > 0 ? format("%.3f", g.total / g.calls) : "-");
		if (view.histograms)
			for (double p : {g.p50, g.p95, g.p99})
				row.push_back(g.has_percentiles ? format("%.3f", p) : "-");
		if (view.grouping == Grouping::query)
			row.push_back(g.has_queryid ? std::to_string(g.queryid) : "-");
		rows.push_back(row);
	}

	std::vector<size_t> width(cols.size());

	for (size_t c = 0; c < cols.size(); c++)
	{
		width[c] = cols[c].title.size();
		for (const auto &row : rows)
			width[c] = std::max(width[c], text_columns(row[c]));
	}
	auto		render = [&](const std::vector<std::string> &cells) {
		std::string line;

		for (size_t c = 0; c < cols.size(); c++)
		{
			std::string pad(width[c] - text_columns(cells[c]), ' ');

			if (c > 0)
				line += "  ";
			line += cols[c].right ? pad + cells[c] : cells[c] + (c + 1 < cols.size() ? pad : "");
		}
		return line;
	};
	std::vector<std::string> titles, lines;

	for (const Column &c : cols)
		titles.push_back(c.title);
	lines.push_back(render(titles));
	for (const auto &row : rows)
		lines.push_back(render(row));
	if (rows.empty())
		lines.push_back(view.with_idle ? "(no waits in this window)" : "(no non-idle waits in this window)");
	if (marked)
		lines.push_back("* evicted inside the window (the table was full) and back since: its waits before that are not counted");
	return lines;
}

std::string
json_number(double v)
{
	if (!std::isfinite(v))
		return "null";

	/* the shortest of these that reads back as the same number */
	std::string s = format("%.15g", v);

	return strtod(s.c_str(), nullptr) == v ? s : format("%.17g", v);
}

/* the waits in progress at the window's end, longest first; null where the server does not tell */
static void
print_in_progress_json(FILE *out, const Window &w)
{
	if (!w.has_in_progress)
	{
		fprintf(out, ",\n  \"in_progress\": null");
		return;
	}
	fprintf(out, ",\n  \"in_progress\": [");
	for (size_t i = 0; i < w.in_progress.size(); i++)
	{
		const InProgress &p = w.in_progress[i];

		fprintf(out, "%s\n    {\"pid\": %d, \"backend_type\": %s, \"queryid\": %s, \"query\": %s, "
				"\"wait_event_type\": %s, \"wait_event\": %s, \"idle\": %s, \"waiting_ms\": %s}",
				i ? "," : "", p.pid, json_string(p.backend_type).c_str(),
				p.has_queryid ? std::to_string(p.queryid).c_str() : "null",
				p.query.empty() ? "null" : json_string(p.query).c_str(),
				p.has_event ? json_string(p.type).c_str() : "null",
				p.has_event ? json_string(p.event).c_str() : "null",
				p.idle ? "true" : "false", json_number(p.waiting_ms).c_str());
	}
	fprintf(out, "%s]", w.in_progress.empty() ? "" : "\n  ");
}

void
print_json(FILE *out, const View &view, const Window &w)
{
	double		secs = w.seconds() > 0 ? w.seconds() : 1;

	fprintf(out, "{\n  \"server\": %s,\n", json_string(view.server).c_str());
	fprintf(out, "  \"window\": {\"start\": %s, \"end\": %s, \"seconds\": %s, "
			"\"since_reset\": %s, \"reset_inside\": %s, \"eviction_passes\": %lld, "
			"\"states_evicted\": %d},\n",
			json_string(iso_text(w.start)).c_str(), json_string(iso_text(w.end)).c_str(),
			json_number(w.seconds()).c_str(), w.since_reset ? "true" : "false",
			w.reset_inside ? "true" : "false", (long long) w.evictions, w.lost_states);
	fprintf(out, "  \"grouping\": \"%s\",\n  \"idle_included\": %s,\n  \"query_ids_hidden\": %s,\n",
			grouping_name(view.grouping), view.with_idle ? "true" : "false",
			view.ids_hidden ? "true" : "false");
	fprintf(out, "  \"waiting\": %s,\n  \"states\": [", json_number(w.nonidle_wait() / 1000 / secs).c_str());
	for (size_t i = 0; i < shown(view, w); i++)
	{
		const Group &g = w.groups[i];

		fprintf(out, "%s\n    {\"wait_event_type\": %s, \"wait_event\": %s, ", i ? "," : "",
				g.event.empty() ? "null" : json_string(g.type).c_str(),
				g.event.empty() ? "null" : json_string(g.event).c_str());
		if (view.grouping == Grouping::backend)
			fprintf(out, "\"backend_type\": %s, ", json_string(g.backend_type).c_str());
		if (view.grouping == Grouping::query)
			fprintf(out, "\"queryid\": %s, \"query\": %s, ",
					g.has_queryid ? std::to_string(g.queryid).c_str() : "null",
					g.query.empty() ? "null" : json_string(g.query).c_str());
		fprintf(out, "\"idle\": %s, \"calls\": %lld, \"total_time\": %s, \"wait_time\": %s, \"waiting\": %s, "
				"\"share\": %s, \"calls_per_second\": %s, \"mean_time\": %s, ",
				g.idle ? "true" : "false", (long long) g.calls, json_number(g.total).c_str(),
				json_number(g.wait_time).c_str(), json_number(g.wait_time / 1000 / secs).c_str(),
				g.idle || w.nonidle_wait() <= 0 ? "null" : json_number(100 * g.wait_time / w.nonidle_wait()).c_str(),
				json_number(g.calls / secs).c_str(),
				g.calls > 0 ? json_number(g.total / g.calls).c_str() : "null");
		if (g.has_percentiles)
			fprintf(out, "\"p50_time\": %s, \"p95_time\": %s, \"p99_time\": %s, ",
					json_number(g.p50).c_str(), json_number(g.p95).c_str(), json_number(g.p99).c_str());
		else
			fprintf(out, "\"p50_time\": null, \"p95_time\": null, \"p99_time\": null, ");
		fprintf(out, "\"affected\": %s}", g.affected ? "true" : "false");
	}
	fprintf(out, "\n  ]");
	print_in_progress_json(out, w);
	print_query_times_json(out, view, w);
	fprintf(out, "\n}\n");
}

void
fill_query_texts(Server &server, Window &w, int limit)
{
	if (server.pgss_schema.empty())
		return;
	std::string ids;

	for (size_t i = 0; i < w.groups.size() && (limit <= 0 || (int) i < limit); i++)
		if (w.groups[i].has_queryid && w.groups[i].queryid != 0)
			ids += (ids.empty() ? "" : ",") + std::to_string(w.groups[i].queryid);
	if (ids.empty())
		return;

	/*
	 * One row per user and database holds a query id: any one text will do.
	 * Texts are a help, not a need: a failure here leaves them out.
	 */
	PGresult   *res = submit(server,
							 "SELECT DISTINCT ON (queryid) queryid, query FROM "
							 + server.pgss_schema + ".pg_stat_statements"
							 " WHERE queryid = ANY (('{' || $1 || '}')::bigint[])"
							 " ORDER BY queryid",
							 {ids});

	if (PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		PQclear(res);
		return;
	}
	std::map<int64_t, std::string> text;

	for (int i = 0; i < PQntuples(res); i++)
		text[strtoll(PQgetvalue(res, i, 0), nullptr, 10)] = PQgetvalue(res, i, 1);
	PQclear(res);
	for (Group &g : w.groups)
		if (g.has_queryid && text.count(g.queryid))
			g.query = text[g.queryid];
}
