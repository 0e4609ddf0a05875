/*
 * What a window looks like to a person (a header and an aligned table, for
 * report and top alike) and to a script (JSON with the same figures).
 */
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "qzws.h"

// Turns the figures of a window into lines for a terminal and into JSON, and measures, cuts and
// escapes the text that goes there or into XML. Text bound for people passes through
// printable_pieces(), which decodes UTF-8 and splits it into graphemes and escapes; the width and
// cutting functions work on those pieces, while JSON strings are escaped separately. table_lines()
// and print_json() both take their groups from shown(), so a limit affects them alike.
// fill_query_texts() has to run before them where queries are to be shown, since it changes the
// groups, their total and the note on missing texts.
std::string
format(const char *fmt, ...)
{
	char		buf[1024];
	va_list		ap;
	int			n;

	va_start(ap, fmt);
	// n is the length the whole text needs without its terminator, even when buf was too short for
	// it; a negative value is a formatting error and becomes an empty string.
	n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n < 0)
		return "";
	if ((size_t) n < sizeof(buf))
		return std::string(buf, n);

	/* longer than the buffer: a cut could split a character */
	std::string out(n + 1, '\0');

	// The first vsnprintf() used up ap, so the list has to be started again for the second pass.
	// out has n + 1 bytes because vsnprintf() also writes a terminator, which the resize below
	// takes off again.
	va_start(ap, fmt);
	vsnprintf(&out[0], out.size(), fmt, ap);
	va_end(ap);
	out.resize(n);
	return out;
}

// Read at each call by printable() and by one_line() for text that is not for SVG, so it has to be
// set before any terminal text is made. JSON and XML do not depend on it.
bool		ascii_terminal = false;

/*
 * What a terminal does with a code point, per Unicode 14 (UnicodeData.txt
 * and EastAsianWidth.txt): combining marks (Mn, Me) and the conjoining
 * Hangul vowels and finals take no column; wide and fullwidth characters
 * (W, F) take two.  Format controls (Cf, bidirectional ones included) and
 * the line and paragraph separators reorder, hide or break what follows:
 * they are escaped, but for the joiners ZWNJ and ZWJ, which only join.
 */
struct Range
{
	// Both ends belong to the range, so a single code point is written with first equal to last.
	uint32_t	first,
				last;
};

// in_table() searches by halves, so the ranges must stay in ascending order and must not overlap;
// an entry out of place would make others unfindable. The first entry, 0x300, is also the lower
// bound that cp_columns() and extends() test before they search, so a lower entry here would need
// those tests changed too.
static const Range zero_width[] = {
	{0x300, 0x36F}, {0x483, 0x489}, {0x591, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2},
	{0x5C4, 0x5C5}, {0x5C7, 0x5C7}, {0x610, 0x61A}, {0x64B, 0x65F}, {0x670, 0x670},
	{0x6D6, 0x6DC}, {0x6DF, 0x6E4}, {0x6E7, 0x6E8}, {0x6EA, 0x6ED}, {0x711, 0x711},
	{0x730, 0x74A}, {0x7A6, 0x7B0}, {0x7EB, 0x7F3}, {0x7FD, 0x7FD}, {0x816, 0x819},
	{0x81B, 0x823}, {0x825, 0x827}, {0x829, 0x82D}, {0x859, 0x85B}, {0x898, 0x89F},
	{0x8CA, 0x8E1}, {0x8E3, 0x902}, {0x93A, 0x93A}, {0x93C, 0x93C}, {0x941, 0x948},
	{0x94D, 0x94D}, {0x951, 0x957}, {0x962, 0x963}, {0x981, 0x981}, {0x9BC, 0x9BC},
	{0x9C1, 0x9C4}, {0x9CD, 0x9CD}, {0x9E2, 0x9E3}, {0x9FE, 0x9FE}, {0xA01, 0xA02},
	{0xA3C, 0xA3C}, {0xA41, 0xA42}, {0xA47, 0xA48}, {0xA4B, 0xA4D}, {0xA51, 0xA51},
	{0xA70, 0xA71}, {0xA75, 0xA75}, {0xA81, 0xA82}, {0xABC, 0xABC}, {0xAC1, 0xAC5},
	{0xAC7, 0xAC8}, {0xACD, 0xACD}, {0xAE2, 0xAE3}, {0xAFA, 0xAFF}, {0xB01, 0xB01},
	{0xB3C, 0xB3C}, {0xB3F, 0xB3F}, {0xB41, 0xB44}, {0xB4D, 0xB4D}, {0xB55, 0xB56},
	{0xB62, 0xB63}, {0xB82, 0xB82}, {0xBC0, 0xBC0}, {0xBCD, 0xBCD}, {0xC00, 0xC00},
	{0xC04, 0xC04}, {0xC3C, 0xC3C}, {0xC3E, 0xC40}, {0xC46, 0xC48}, {0xC4A, 0xC4D},
	{0xC55, 0xC56}, {0xC62, 0xC63}, {0xC81, 0xC81}, {0xCBC, 0xCBC}, {0xCBF, 0xCBF},
	{0xCC6, 0xCC6}, {0xCCC, 0xCCD}, {0xCE2, 0xCE3}, {0xD00, 0xD01}, {0xD3B, 0xD3C},
	{0xD41, 0xD44}, {0xD4D, 0xD4D}, {0xD62, 0xD63}, {0xD81, 0xD81}, {0xDCA, 0xDCA},
	{0xDD2, 0xDD4}, {0xDD6, 0xDD6}, {0xE31, 0xE31}, {0xE34, 0xE3A}, {0xE47, 0xE4E},
	{0xEB1, 0xEB1}, {0xEB4, 0xEBC}, {0xEC8, 0xECD}, {0xF18, 0xF19}, {0xF35, 0xF35},
	{0xF37, 0xF37}, {0xF39, 0xF39}, {0xF71, 0xF7E}, {0xF80, 0xF84}, {0xF86, 0xF87},
	{0xF8D, 0xF97}, {0xF99, 0xFBC}, {0xFC6, 0xFC6}, {0x102D, 0x1030}, {0x1032, 0x1037},
	{0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060}, {0x1071, 0x1074},
	{0x1082, 0x1082}, {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D}, {0x1160, 0x11FF},
	{0x135D, 0x135F}, {0x1712, 0x1714}, {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773},
	{0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DD},
	{0x180B, 0x180D}, {0x180F, 0x180F}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x1922},
	{0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B}, {0x1A17, 0x1A18}, {0x1A1B, 0x1A1B},
	{0x1A56, 0x1A56}, {0x1A58, 0x1A5E}, {0x1A60, 0x1A60}, {0x1A62, 0x1A62}, {0x1A65, 0x1A6C},
	{0x1A73, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AB0, 0x1ACE}, {0x1B00, 0x1B03}, {0x1B34, 0x1B34},
	{0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B81},
	{0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD}, {0x1BE6, 0x1BE6}, {0x1BE8, 0x1BE9},
	{0x1BED, 0x1BED}, {0x1BEF, 0x1BF1}, {0x1C2C, 0x1C33}, {0x1C36, 0x1C37}, {0x1CD0, 0x1CD2},
	{0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9},
	{0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1}, {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF},
	{0x302A, 0x302D}, {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F},
	{0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826},
	{0xA82C, 0xA82C}, {0xA8C4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D},
	{0xA947, 0xA951}, {0xA980, 0xA982}, {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD},
	{0xA9E5, 0xA9E5}, {0xAA29, 0xAA2E}, {0xAA31, 0xAA32}, {0xAA35, 0xAA36}, {0xAA43, 0xAA43},
	{0xAA4C, 0xAA4C}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8},
	{0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAAF6}, {0xABE5, 0xABE5},
	{0xABE8, 0xABE8}, {0xABED, 0xABED}, {0xD7B0, 0xD7FF}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F},
	{0xFE20, 0xFE2F}, {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A},
	{0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
	{0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
	{0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001}, {0x11038, 0x11046},
	{0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081}, {0x110B3, 0x110B6},
	{0x110B9, 0x110BA}, {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x1112B},
	{0x1112D, 0x11134}, {0x11173, 0x11173}, {0x11180, 0x11181}, {0x111B6, 0x111BE},
	{0x111C9, 0x111CC}, {0x111CF, 0x111CF}, {0x1122F, 0x11231}, {0x11234, 0x11234},
	{0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112DF}, {0x112E3, 0x112EA},
	{0x11300, 0x11301}, {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x1136C},
	{0x11370, 0x11374}, {0x11438, 0x1143F}, {0x11442, 0x11444}, {0x11446, 0x11446},
	{0x1145E, 0x1145E}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BF, 0x114C0},
	{0x114C2, 0x114C3}, {0x115B2, 0x115B5}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0},
	{0x115DC, 0x115DD}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
	{0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7},
	{0x1171D, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172B}, {0x1182F, 0x11837},
	{0x11839, 0x1183A}, {0x1193B, 0x1193C}, {0x1193E, 0x1193E}, {0x11943, 0x11943},
	{0x119D4, 0x119D7}, {0x119DA, 0x119DB}, {0x119E0, 0x119E0}, {0x11A01, 0x11A0A},
	{0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47}, {0x11A51, 0x11A56},
	{0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99}, {0x11C30, 0x11C36},
	{0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0},
	{0x11CB2, 0x11CB3}, {0x11CB5, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A},
	{0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D90, 0x11D91},
	{0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4}, {0x16AF0, 0x16AF4},
	{0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4},
	{0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1D167, 0x1D169},
	{0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},
	{0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84},
	{0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
	{0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E130, 0x1E136},
	{0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A},
	{0xE0100, 0xE01EF}
};
// Same order rule as above. cp_columns() asks zero_width first, so a code point put in both tables
// would count as taking no column.
static const Range double_width[] = {
	{0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0},
	{0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F},
	{0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5},
	{0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
	{0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728},
	{0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
	{0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
	{0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3000, 0x3029},
	{0x302E, 0x303E}, {0x3041, 0x3096}, {0x309B, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E},
	{0x3190, 0x31E3}, {0x31F0, 0x321E}, {0x3220, 0x3247}, {0x3250, 0x4DBF}, {0x4E00, 0xA48C},
	{0xA490, 0xA4C6}, {0xA960, 0xA97C}, {0xAC00, 0xD7A3}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9},
	{0xFE10, 0xFE19}, {0xFE30, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60},
	{0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7},
	{0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB},
	{0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167},
	{0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
	{0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
	{0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335},
	{0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
	{0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
	{0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567},
	{0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
	{0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7},
	{0x1F6DD, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
	{0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
	{0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC},
	{0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7},
	{0x1FAF0, 0x1FAF6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}
};
// Same order rule as above. ZWNJ and ZWJ, 0x200C and 0x200D, fall in the gap between two entries
// here; joining those entries into one range would escape the joiners and split emoji sequences.
static const Range format_controls[] = {
	{0xAD, 0xAD}, {0x600, 0x605}, {0x61C, 0x61C}, {0x6DD, 0x6DD}, {0x70F, 0x70F},
	{0x890, 0x891}, {0x8E2, 0x8E2}, {0x180E, 0x180E}, {0x200B, 0x200B}, {0x200E, 0x200F},
	{0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
	{0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
	{0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}
};

// N is deduced from the array itself, so a table can grow without a count to update, but a plain
// pointer cannot be passed.
template <size_t N>
static bool
in_table(const Range (&table)[N], uint32_t cp)
{
	size_t		lo = 0,
				hi = N;

	// The range still to search is lo up to but not including hi. For 0x200D in the 22 entries of
	// format_controls, mid goes 11, 5, 8, 10, 9; the last entry starts at 0x200E, so hi becomes 9,
	// equals lo, and the answer is false.
	while (lo < hi)
	{
		size_t		mid = (lo + hi) / 2;

		// hi becomes mid and not mid - 1, so the unsigned index cannot wrap below zero when cp
		// lies before the first entry.
		if (cp > table[mid].last)
			lo = mid + 1;
		else if (cp < table[mid].first)
			hi = mid;
		else
			return true;
	}
	return false;
}

static int
cp_columns(uint32_t cp)
{
	// Neither width table has an entry below 0x300, so Latin text skips both searches. Controls
	// would count as one column here, which is why they have to be turned into escapes first.
	if (cp < 0x300)
		return 1;
	// The two joiners are named here because zero_width does not list them.
	if (cp == 0x200C || cp == 0x200D || in_table(zero_width, cp))
		return 0;
	return in_table(double_width, cp) ? 2 : 1;
}

/* what joins the character before it into one grapheme */
static bool
extends(uint32_t cp)
{
	// The emoji skin tone modifiers, 0x1F3FB to 0x1F3FF, need a test of their own: they are in
	// double_width, not zero_width, and would otherwise start a piece of two more columns.
	return cp == 0x200D || cp == 0x200C || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
		(cp >= 0x300 && in_table(zero_width, cp));
}

/*
 * The length of the well-formed UTF-8 sequence at s[i] and its code point,
 * or 0 for a byte that starts none (overlong forms and surrogates
 * included).
 */
static size_t
utf8_at(const std::string &s, size_t i, uint32_t *cp)
{
	// Unsigned, because a plain char may be signed and bytes from 0x80 up would then be negative
	// and fail the comparisons below.
	unsigned char c = s[i];
	size_t		n;
	uint32_t	v,
				least;

	if (c < 0x80)
	{
		*cp = c;
		return 1;
	}
	// 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above only values past 0x10FFFF,
	// so the ranges leave them out. least is the smallest code point that needs this many bytes.
	if (c >= 0xC2 && c <= 0xDF)
		n = 2, v = c & 0x1F, least = 0x80;
	else if (c >= 0xE0 && c <= 0xEF)
		n = 3, v = c & 0x0F, least = 0x800;
	else if (c >= 0xF0 && c <= 0xF4)
		n = 4, v = c & 0x07, least = 0x10000;
	else
		return 0;
	// A sequence cut off by the end of the string counts as malformed, and the loop below may then
	// read all n bytes without a check.
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++)
	{
		unsigned char d = s[i + k];

		if ((d & 0xC0) != 0x80)
			return 0;
		// Each continuation byte adds six bits: for E2 82 AC, v goes from 0x2 to 0x82 to 0x20AC,
		// the euro sign.
		v = v << 6 | (d & 0x3F);
	}
	// The first byte alone does not rule out all bad forms: E0 80 80 gives 0, below its least of
	// 0x800, and ED A0 80 gives the surrogate 0xD800. On such a return cp is left unset, so
	// callers must look at the length first.
	if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
		return 0;
	*cp = v;
	return n;
}

/*
 * s shown safely, one piece per grapheme (a character with the marks and
 * joined characters that follow it) or per escape, so that a cut never
 * falls inside either: controls (C0, DEL, C1), format controls, the line
 * and paragraph separators and what no terminal or XML should get (U+FFFE,
 * U+FFFF) as escapes, bytes that are not UTF-8 as \xNN, and with ascii all
 * that is not ASCII as \uNNNN.
 */
static std::vector<std::string>
printable_pieces(const std::string &s, bool ascii)
{
	std::vector<std::string> out;
	// False at the start and after an escape, so that a combining mark there begins a piece of its
	// own and is not attached to the escape's last character.
	bool		joinable = false;	/* the last piece is a grapheme */
	bool		after_zwj = false;

	for (size_t i = 0; i < s.size();)
	{
		uint32_t	cp;
		size_t		n = utf8_at(s, i, &cp);
		std::string escape;

		// This test has to come first, since cp has no value when n is 0. Setting n to 1 steps
		// over just the bad byte, so decoding picks up again at the next one and the loop always
		// advances.
		if (n == 0)
			escape = format("\\x%02X", (unsigned char) s[i]), n = 1;
		else if (cp < 0x20 || cp == 0x7F)
			escape = format("\\x%02X", cp);
		else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF ||
				 (ascii && cp >= 0x80) || (cp >= 0xAD && in_table(format_controls, cp)))
			escape = format(cp > 0xFFFF ? "\\U%08X" : "\\u%04X", cp);

		// An empty escape means that the character is shown as it is. The escapes above are plain
		// ASCII; U+200E, for one, becomes a backslash, u and 200E, while code points above 0xFFFF
		// get a capital U and eight digits.
		if (!escape.empty())
		{
			out.push_back(escape);
			joinable = after_zwj = false;
		}
		else if (joinable && (after_zwj || extends(cp)))
		{
			// The bytes go onto the last piece: e followed by U+0301 makes one piece of three
			// bytes. After a ZWJ any character that needs no escape is taken in, which keeps an
			// emoji sequence whole; after_zwj then holds for just the one character that follows.
			out.back().append(s, i, n);
			after_zwj = cp == 0x200D;
		}
		else
		{
			out.push_back(s.substr(i, n));
			joinable = true;
			after_zwj = false;
		}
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

/*
 * The columns of one piece: an escape's characters, or a grapheme's first
 * character (its marks take none, and a terminal draws an emoji with its
 * modifier or a sequence of joined ones in the place of one)
 */
static size_t
piece_columns(const std::string &p)
{
	// Only the first character is decoded, as the piece's width rests on it alone.
	uint32_t	cp;
	size_t		len = utf8_at(p, 0, &cp);

	if (len == 0)
		return p.size();
	// A byte from 0x80 up tells a grapheme from an escape, which is pure ASCII and takes a column
	// for each byte. For e with U+0301 the size is 3, but the width is that of e, 1.
	for (unsigned char c : p)
		if (c >= 0x80)
			return cp_columns(cp);
	return p.size();
}

/* the terminal columns of text that printable() made */
size_t
text_columns(const std::string &s)
{
	size_t		n = 0;

	// The text has its escapes already, so ascii is false here: non-ASCII characters still in it
	// are to be measured as they stand. An escape met again falls into single ASCII characters,
	// which add up to the same width.
	for (const std::string &p : printable_pieces(s, false))
		n += piece_columns(p);
	return n;
}

/*
 * The advance of printable ASCII in DejaVu Sans, in thousandths of the font
 * size: Debian's sans-serif, and wider than most others, so that text
 * measured by it fits where another font draws it.
 */
static const short ascii_advance[95] = {
	317, 400, 459, 837, 636, 950, 779, 274, 390, 390, 500, 837, 317, 360, 317, 336,
	636, 636, 636, 636, 636, 636, 636, 636, 636, 636, 336, 336, 837, 837, 837, 530,
	1000, 684, 686, 698, 770, 631, 575, 774, 751, 294, 294, 655, 557, 862, 748, 787,
	603, 787, 694, 634, 610, 731, 684, 988, 685, 610, 685, 390, 336, 390, 837, 500,
	500, 612, 634, 549, 634, 615, 352, 634, 633, 277, 277, 579, 277, 974, 633, 611,
	634, 634, 411, 520, 392, 633, 591, 817, 591, 591, 524, 636, 336, 636, 837
};

/* measured as xml_text() shows it */
int
text_width(const std::string &s, double size, bool bold)
{
	// The escapes are put in before measuring, so that a control character counts with the width
	// of the characters that will stand for it.
	std::string shown = joined(printable_pieces(s, false));
	double		n = 0;

	// This goes by code points and not by pieces, so each emoji of a joined sequence adds its own
	// width. len cannot be 0, as the pieces are well-formed UTF-8; the loop relies on that to end.
	for (size_t i = 0; i < shown.size();)
	{
		uint32_t	cp;
		size_t		len = utf8_at(shown, i, &cp);

		// The table covers 0x20 to 0x7E. AB at size 10 is 684 + 686 = 1370 thousandths, or 13.7,
		// rounded up to 14; in bold it is 17.125, rounded up to 18. Outside the table a wide
		// character counts 1000, a narrow one 750 and a mark nothing.
		if (cp >= 0x20 && cp < 0x7F)
			n += ascii_advance[cp - 0x20];
		else
			n += cp_columns(cp) == 2 ? 1000 : 750 * cp_columns(cp);
		i += len;
	}
	/* bold is up to a quarter wider */
	return (int) std::ceil(n * size / 1000 * (bold ? 1.25 : 1));
}

/* text that printable() made, cut to at most cols columns between graphemes */
std::string
fit_columns(const std::string &s, size_t cols)
{
	std::string out;
	size_t		n = 0;

	for (const std::string &p : printable_pieces(s, false))
	{
		n += piece_columns(p);
		// The width is added before the test, so a wide character that would go half over the edge
		// is left out: two wide characters in three columns give just the first, and the result is
		// one column short.
		if (n > cols)
			break;
		out += p;
	}
	return out;
}

std::string
one_line(const std::string &s, size_t max, bool for_svg)
{
	std::string folded;

	for (char c : s)
	{
		// Only ASCII white space is folded. Its byte values do not occur inside a multibyte UTF-8
		// sequence, so going byte by byte is enough.
		bool		space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';

		// Dropping a space at the start or after another one leaves at most one between words, and
		// at most one at the end for the loop below to remove.
		if (space && (folded.empty() || folded.back() == ' '))
			continue;
		folded += space ? ' ' : c;
	}
	while (!folded.empty() && folded.back() == ' ')
		folded.pop_back();

	// Folding comes before the split, or newlines and tabs would have become escapes instead of
	// spaces.
	std::vector<std::string> pieces = printable_pieces(folded, !for_svg && ascii_terminal);
	const std::string ellipsis = for_svg ? "\u2026" : "...";
	size_t		cols = 0;

	for (const std::string &p : pieces)
		cols += text_columns(p);
	// Text that fits in max is returned whole; room for the ellipsis is taken off only when
	// something has to be cut.
	if (cols <= max)
		return joined(pieces);

	std::string out;
	// The subtraction is unsigned, so max must be at least the width of the ellipsis: 3 for the
	// dots, 1 for the single character used in SVG.
	size_t		room = max - text_columns(ellipsis);

	cols = 0;
	for (const std::string &p : pieces)
	{
		// Whole pieces only, so neither an escape nor a grapheme is split. With max 10, the 15
		// columns of SELECT * FROM t leave room for 7: SELECT and its space fit, the star does
		// not, and once the space is trimmed the result is SELECT and three dots.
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

		// Each bad byte becomes one replacement character, and as cp is unset then, this test
		// comes first. JSON itself requires escapes only for the quote, the backslash and what is
		// below 0x20; DEL and the C1 controls are escaped as well.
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
	// The conversion drops the fraction, so the time shown is the second that has begun, in the
	// process's local time zone.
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
	// floor() and not a cast, so that the fraction taken below is not negative for times before
	// 1970: -0.5 gives second -1 and 500 ms.
	time_t		t = (time_t) std::floor(epoch);
	struct tm	tm;
	char		buf[48];

	/* in the zone of the text's times, with its offset */
	localtime_r(&t, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
	long		east = tm.tm_gmtoff;

	// The milliseconds are cut, not rounded, so .9996 shows as 999 and needs no carry into the
	// seconds. The sign is written apart from the hours, as an offset of minus half an hour would
	// lose it in the division: -12600 seconds gives -03:30.
	return format("%s.%03d%c%02ld:%02ld", buf, (int) ((epoch - std::floor(epoch)) * 1000),
				  east < 0 ? '-' : '+', labs(east) / 3600, labs(east) % 3600 / 60);
}

static std::string
duration_text(double s)
{
	// The units get coarser as the time grows, and the rest is cut off: 90 gives 90.0 s, 125.7
	// gives 2 min 5 s and 7265 gives 2 h 1 min.
	if (s < 120)
		return format("%.1f s", s);
	if (s < 7200)
		return format("%d min %d s", (int) s / 60, (int) s % 60);
	return format("%d h %d min", (int) s / 3600, (int) s % 3600 / 60);
}

static size_t
shown(const View &view, const Window &w)
{
	// A limit of zero or less means all groups. The result does not exceed the number of groups,
	// so callers may index w.groups with it unchecked.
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
	// Wait time is in milliseconds, so 30000 of it in a window of 60 seconds is 0.50 sessions
	// waiting on average. An empty window shows 0.00 instead of dividing by zero.
	lines.push_back(format("waiting: %.2f sessions on average (non-idle wait time per second)%s",
						   secs > 0 ? w.nonidle_wait() / 1000 / secs : 0.0,
						   view.with_idle ? "; idle waits shown" : ""));
	if (owner_filter.active())
	{
		std::string only;

		for (const std::string &d : owner_filter.database_names)
			only += std::string(only.empty() ? "" : ", ") + "database \"" + printable(d) + "\"";
		for (const std::string &r : owner_filter.role_names)
			only += std::string(only.empty() ? "" : ", ") + "role \"" + printable(r) + "\"";
		lines.push_back("only the waits of " + only);
	}
	if (view.own_ids_only)
		lines.push_back("query ids of other roles' waits are hidden from this role (it lacks the privileges of pg_read_all_stats)");
	if (view.ids_hidden)
		lines.push_back("query ids are hidden from this role (it lacks the privileges of pg_read_all_stats): grouped by " +
						std::string(grouping_name(view.grouping)));
	// Here w.start is the time of the reset, so secs and the rates made from it cover only what
	// came after it.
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

size_t
query_room(const View &view, const std::vector<size_t> &width, size_t text_col, size_t most)
{
	size_t		others = 0;

	// Without a known terminal width nothing has to fit, and the caller's upper bound holds.
	if (view.columns <= 0)
		return most;
	// There is one gap of two spaces fewer than there are columns, so counting a gap with each
	// column but the text one comes out exact.
	for (size_t c = 0; c < width.size(); c++)
		if (c != text_col)
			others += width[c] + 2;
	// With the others at 70, a terminal of 120 leaves 50, capped to 48 when most is 48; one of 100
	// leaves 30. One of 80 would leave 10, so the floor of 16 applies and the lines run past the
	// edge. The comparison also keeps the unsigned subtraction from wrapping.
	return (size_t) view.columns > others + 16 ? std::min(most, view.columns - others) : 16;
}

std::vector<std::string>
table_lines(const View &view, const Window &w)
{
	struct Column
	{
		std::string title;
		bool		right;
	};
	// Titles and cells are matched by position only, so a column added here needs its cell pushed
	// at the same place, under the same condition, in the loop over the groups below.
	std::vector<Column> cols;
	std::vector<std::vector<std::string>> rows;
	// One second stands in for an empty window, so that the rates below have a divisor.
	double		secs = w.seconds() > 0 ? w.seconds() : 1;
	bool		marked = false;

	if (view.grouping == Grouping::backend)
		cols.push_back({"backend type", false});
	if (view.grouping == Grouping::database)
		cols.push_back({"database", false});
	if (view.grouping == Grouping::user)
		cols.push_back({"user", false});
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
		if (view.grouping == Grouping::database)
			row.push_back(printable(database_name(g.who)));
		if (view.grouping == Grouping::user)
			row.push_back(printable(role_name(g.who)));
		row.push_back(printable(event_label(g)) + (g.affected ? " *" : ""));
		marked |= g.affected;
		if (view.grouping == Grouping::query)
			row.push_back("");	/* cut to the room the others leave */
		row.push_back(format("%.3f", g.wait_time / 1000 / secs));
		// The total holds non-idle waits only, so an idle wait has no share of it and gets a dash,
		// as do all when that total is zero. A group with 30000 ms of 120000 shows 25.0.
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
	// The query column comes right after the wait event, hence 1; in the other groupings the value
	// is past the last column and stands for none.
	size_t		text_col = view.grouping == Grouping::query ? 1 : cols.size();

	for (size_t c = 0; c < cols.size(); c++)
	{
		// Titles are ASCII, so their size is their width; cells are measured in columns because
		// names may hold wide characters or marks.
		width[c] = cols[c].title.size();
		for (const auto &row : rows)
			width[c] = std::max(width[c], text_columns(row[c]));
	}
	if (text_col < cols.size())
	{
		// The query cells were left empty until now because their room depends on the final widths
		// of all the other columns.
		size_t		room = query_room(view, width, text_col, 48);

		for (size_t i = 0; i < rows.size(); i++)
		{
			// Rows were added in the order of the groups from the first on, so the same index
			// finds both.
			const Group &g = w.groups[i];

			// A query id that is known to be 0 is told apart from one that is not known; the
			// latter, without a text, gets a dash. one_line() also does the escaping, so these
			// cells do not go through printable().
			rows[i][text_col] = g.queryid == 0 && g.has_queryid ? one_line("(outside a statement)", room)
				: g.query.empty() ? "-" : one_line(g.query, room);
			width[text_col] = std::max(width[text_col], text_columns(rows[i][text_col]));
		}
	}
	auto		render = [&](const std::vector<std::string> &cells) {
		std::string line;

		for (size_t c = 0; c < cols.size(); c++)
		{
			// Each width is the largest among the title and the cells, so this unsigned difference
			// cannot wrap. A cell changed after the widths were taken would have to raise its
			// width as well, as the query cells do.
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
	// The titles are printed even when there are no rows, and this line then tells an empty window
	// from failed output.
	if (rows.empty())
		lines.push_back(view.with_idle ? "(no waits in this window)" : "(no non-idle waits in this window)");
	if (marked)
		lines.push_back("* evicted inside the window (the table was full) and back since: its waits before that are not counted");
	/* the query-time table's line says it already where it has none */
	if (view.grouping == Grouping::query && !w.texts_missing.empty() && w.queries.unavailable.empty())
		lines.push_back(printable(w.texts_missing));
	return lines;
}

std::string
json_number(double v)
{
	// JSON has no notation for infinity or NaN.
	if (!std::isfinite(v))
		return "null";

	/* the shortest of these that reads back as the same number */
	std::string s = format("%.15g", v);

	// 0.1 survives 15 digits and stays short; the sum of 0.1 and 0.2 would read back as 0.3, a
	// different number, so it is written with 17.
	return strtod(s.c_str(), nullptr) == v ? s : format("%.17g", v);
}

/* the waits in progress at the window's end, longest first; null where the server does not tell */
static void
print_in_progress_json(FILE *out, const Window &w)
{
	if (!w.has_in_progress)
	{
		// The comma comes first because print_json() leaves its last member without one.
		fprintf(out, ",\n  \"in_progress\": null");
		return;
	}
	fprintf(out, ",\n  \"in_progress\": [");
	for (size_t i = 0; i < w.in_progress.size(); i++)
	{
		const InProgress &p = w.in_progress[i];

		// The strings behind c_str() are temporaries that live until the end of this statement, so
		// the calls have to stay inside the fprintf() and not be stored as pointers beforehand.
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
	// Only a divisor: the seconds member below gives the real length, zero included.
	double		secs = w.seconds() > 0 ? w.seconds() : 1;

	fprintf(out, "{\n  \"server\": %s,\n", json_string(view.server).c_str());
	fprintf(out, "  \"window\": {\"start\": %s, \"end\": %s, \"seconds\": %s, "
			"\"since_reset\": %s, \"reset_inside\": %s, \"eviction_passes\": %lld, "
			"\"states_evicted\": %d},\n",
			json_string(iso_text(w.start)).c_str(), json_string(iso_text(w.end)).c_str(),
			json_number(w.seconds()).c_str(), w.since_reset ? "true" : "false",
			w.reset_inside ? "true" : "false", (long long) w.evictions, w.lost_states);
	fprintf(out, "  \"grouping\": \"%s\",\n  \"idle_included\": %s,\n  \"query_ids_hidden\": %s,\n"
			"  \"query_ids_own_only\": %s,\n",
			grouping_name(view.grouping), view.with_idle ? "true" : "false",
			view.ids_hidden ? "true" : "false", view.own_ids_only ? "true" : "false");
	// Without a filter the member is left out altogether, not written as null.
	if (owner_filter.active())
	{
		auto		list = [](const std::vector<std::string> &names) {
			std::string l;

			for (const std::string &n : names)
				l += (l.empty() ? "" : ", ") + json_string(n);
			return "[" + l + "]";
		};

		fprintf(out, "  \"only\": {\"databases\": %s, \"users\": %s},\n",
				list(owner_filter.database_names).c_str(), list(owner_filter.role_names).c_str());
	}
	fprintf(out, "  \"waiting\": %s,\n  \"states\": [", json_number(w.nonidle_wait() / 1000 / secs).c_str());
	for (size_t i = 0; i < shown(view, w); i++)
	{
		const Group &g = w.groups[i];

		// The comma goes before each state but the first, so none is left hanging before the
		// closing bracket whatever the limit cuts off.
		fprintf(out, "%s\n    {\"wait_event_type\": %s, \"wait_event\": %s, ", i ? "," : "",
				g.event.empty() ? "null" : json_string(g.type).c_str(),
				g.event.empty() ? "null" : json_string(g.event).c_str());
		if (view.grouping == Grouping::backend)
			fprintf(out, "\"backend_type\": %s, ", json_string(g.backend_type).c_str());
		if (view.grouping == Grouping::database)
			fprintf(out, "\"database\": %s, ", database_json(g.who).c_str());
		if (view.grouping == Grouping::user)
			fprintf(out, "\"user\": %s, ", role_json(g.who).c_str());
		if (view.grouping == Grouping::query)
			fprintf(out, "\"queryid\": %s, \"query\": %s, ",
					g.has_queryid ? std::to_string(g.queryid).c_str() : "null",
					g.query.empty() ? "null" : json_string(g.query).c_str());
		// A figure with no meaningful divisor is null where the table has a dash: the share of an
		// idle wait or of a zero total, and the mean without calls. Times are in milliseconds,
		// while waiting is sessions on average.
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
	if (view.grouping == Grouping::query)
		fprintf(out, ",\n  \"query_texts_missing\": %s",
				w.texts_missing.empty() ? "null" : json_string(w.texts_missing).c_str());
	print_in_progress_json(out, w);
	print_query_times_json(out, view, w);
	fprintf(out, "\n}\n");
}

// While this is false, fill_query_texts() removes the groups of the program's own query ids.
bool		own_statements_shown = false;

/* qzws's own statements out of the groups, and out of the total they share */
static void
leave_out_own(Server &server, Window &w)
{
	const std::set<int64_t> &own = own_query_ids(server);
	std::vector<Group> kept;

	for (Group &g : w.groups)
	{
		// The id is looked up only when the group has one, so waits without a known id stay.
		if (g.has_queryid && own.count(g.queryid))
		{
			// Idle waits are not part of the non-idle total, so taking them off would make the
			// shares of the remaining groups too large.
			if (!g.idle)
				w.nonidle_total -= g.total;
			continue;
		}
		// The groups are moved, which is fine only because w.groups is replaced as a whole right
		// after the loop; their order is kept, and the limits count on it.
		kept.push_back(std::move(g));
	}
	w.groups.swap(kept);
}

void
fill_query_texts(Server &server, Window &w, int limit)
{
	// This comes before the return below, so the own statements go even when no texts can be had,
	// and before the limit is applied, so that it counts only groups that will be shown.
	if (!own_statements_shown)
		leave_out_own(server, w);
	if (server.pgss_schema.empty())
	{
		w.texts_missing = "no query texts: " + server.pgss_missing;
		return;
	}
	std::vector<int64_t> ids;

	// The limit works as in shown(), zero or less meaning all, so texts are asked for just the
	// groups that can appear. Id 0 is skipped, as the table has a fixed label for it.
	for (size_t i = 0; i < w.groups.size() && (limit <= 0 || (int) i < limit); i++)
		if (w.groups[i].has_queryid && w.groups[i].queryid != 0)
			ids.push_back(w.groups[i].queryid);

	std::string missing;
	std::map<int64_t, std::string> text = query_texts(server, server.pgss_schema, ids, &missing);

	// An earlier note in w.texts_missing is kept when this lookup reports nothing.
	if (!missing.empty())
		w.texts_missing = missing;

	// This goes over all groups, as several can share a query id under different wait events.
	// count() is asked first because text[] would add an empty entry for an unknown id; a group
	// without a text keeps the query it had.
	for (Group &g : w.groups)
		if (g.has_queryid && text.count(g.queryid))
			g.query = text[g.queryid];
}
