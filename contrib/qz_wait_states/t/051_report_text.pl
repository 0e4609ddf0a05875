# Text from the server reaches qzws as any bytes: query texts (any role's,
# through pg_stat_statements) and custom wait event names, with terminal
# controls, ANSI sequences, C1 controls, bytes that are not UTF-8 (a
# SQL_ASCII database passes them on) and multi-byte characters where a long
# text is cut.  The table, top's screen, JSON and SVG carry none of the raw
# controls, are valid UTF-8, JSON parses and SVG is well-formed XML.
# (Backend types come from the server's own fixed names: no such bytes can
# reach qzws there.)
use strict;
use utf8;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use Encode qw(decode encode);
use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsTerminal;
use Test::More;
use XML::Parser;

my $node = PostgreSQL::Test::Cluster->new('text');
$node->init(extra => [ '--encoding=UTF8', '--locale=C' ]);
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE EXTENSION pg_stat_statements;
CREATE DATABASE raw ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
});
$node->safe_psql('raw', 'CREATE EXTENSION qzws_test; CREATE EXTENSION qz_wait_states');
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

# What a hostile text holds: a title, a screen clear, a colour, the C1 CSI,
# DEL and a bell
my $controls = "\e]0;OWNED\a \e[2J \e[31m \x{9b}\x{7f}";
my $shown = '\x1B]0;OWNED\x07 \x1B[2J \x1B[31m \u009B\x7F';

# An event named with them and a multi-byte character, and one whose name
# is not UTF-8 at all (registered from the SQL_ASCII database)
my $event = "ev\e[31m\x{9b}\x{7f}é€";
my $code = $node->safe_psql('postgres',
	encode('UTF-8', "SELECT qzws_test_register_event('$event')"));
my $raw_code = $node->safe_psql('raw',
	q{SELECT qzws_test_register_event(convert_from('\x726177ffc3'::bytea, 'SQL_ASCII'))});

# Query texts: one with the controls first, one with multi-byte characters
# where the table (48 characters) and the chart (40) cut it
my $long = 'é' x 60;
$node->safe_psql('postgres', encode('UTF-8', qq{
SELECT /* $controls */ qzws_test_wait($code, 3, 1);
SELECT 1, /* $long */ qzws_test_wait($code, 2, 1);
SELECT qzws_test_wait($raw_code, 2, 1);
SELECT qzws_test_flush(false);
}));

# Texts that are wide, joined, marked or reordered on a terminal: CJK (two
# columns each), emoji, combining marks and a skin tone modifier (to be cut
# between graphemes), bidirectional and format controls and the line
# separator (escaped); each its own statement
my %wide = (
	cjk => '日本語のテキストです' x 3,
	emoji => '😀' x 30,
	marks => "e\x{301}" x 60,
	toned => "👍🏽" x 30,
	bidi => "\x{202E}ab\x{202C}\x{2028}\x{2066}");
my $columns = 1;
for my $name (sort keys %wide)
{
	$columns++;
	$node->safe_psql('postgres', encode('UTF-8',
		"SELECT " . join(', ', 1 .. $columns) . " /* $wide{$name} */, qzws_test_wait($code, 1, 1)"));
}
$node->safe_psql('postgres', 'SELECT qzws_test_flush(false)');

# In the SQL_ASCII database, a text that is not UTF-8 (any role can run one):
# pg_stat_statements cannot show it in a UTF-8 database, and there it fails
# every text with it
$node->safe_psql('raw', "SELECT /* caf\xe9 \xff\xfe */ 1, 2, 3, 4, 5, 6, 7, 8, 9, qzws_test_wait($raw_code, 1, 1)");
$node->safe_psql('raw', 'SELECT qzws_test_flush(false)');
my $raw_shown = 'SELECT /* caf\xE9 \xFF\xFE */';

sub run_qzws
{
	my ($env, @args) = @_;
	my ($out, $err) = ('', '');
	local %ENV = (%ENV, %$env);
	IPC::Run::run([ $qzws, @args ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

# The bytes as UTF-8, or undef
sub utf8_text
{
	my $bytes = shift;
	return eval { decode('UTF-8', $bytes, Encode::FB_CROAK | Encode::LEAVE_SRC) };
}

# The controls left in a text: C0 but line ends, DEL, C1
sub controls_in
{
	my $text = shift;
	my @found = $text =~ /([\x00-\x09\x0b\x0c\x0e-\x1f\x7f-\x9f])/g;
	return join ' ', map { sprintf '%02X', ord } @found;
}

my $utf8 = { LC_ALL => 'C.UTF-8' };

# The columns a terminal gives a text: a grapheme's first character decides,
# two for the wide and fullwidth
sub columns
{
	my $n = 0;
	for my $g ($_[0] =~ /\X/g)
	{
		$n += $g =~ /^[\p{East_Asian_Width=Wide}\p{East_Asian_Width=Fullwidth}]/ ? 2 : 1;
	}
	return $n;
}

# The first graphemes of a text that fill n columns
sub first_columns
{
	my ($s, $n) = @_;
	my $out = '';
	for my $g ($s =~ /\X/g)
	{
		last if columns($out . $g) > $n;
		$out .= $g;
	}
	return $out;
}

# Without pg_stat_statements in a database of SQL_ASCII, the texts cannot be
# read at all: the note says why, in the table and in JSON
{
	my ($rc, $out, $err) = run_qzws($utf8, 'report', '--once', '-n', '0', '--by', 'query', $conn);
	my $why = qr/no query texts: pg_stat_statements cannot show them in database "postgres" \(invalid byte sequence for encoding "UTF8": 0xe9 0x20 0xff\); no database of encoding SQL_ASCII that this role can connect to holds pg_stat_statements/;
	ok($rc == 0 && $out =~ $why, 'texts that cannot be read: the table says why') or diag "$err\n$out";
	($rc, $out) = run_qzws($utf8, 'report', '--once', '-n', '0', '--by', 'query', '--json', $conn);
	my $json = eval { decode_json($out) } // {};
	ok(($json->{query_texts_missing} // '') =~ $why, 'texts that cannot be read: JSON says why')
	  or diag $out;
}
$node->safe_psql('raw', 'CREATE EXTENSION pg_stat_statements');

# The table, by event and by query
for my $by ('event', 'query')
{
	my ($rc, $out, $err) = run_qzws($utf8, 'report', '--once', '-n', '0', '--by', $by, $conn);
	my $text = utf8_text($out);
	ok($rc == 0 && defined $text, "table by $by: valid UTF-8") or diag "rc $rc: $err";
	$text //= '';
	is(controls_in($text), '', "table by $by: no raw control");
	ok(index($text, 'Extension:ev\x1B[31m\u009B\x7Fé€') >= 0,
		"table by $by: the event name, its controls escaped, its characters kept");
	ok(index($text, 'Extension:raw\xFF\xC3') >= 0,
		"table by $by: bytes that are not UTF-8 as \\xNN");

	# the columns line up, counted in terminal columns
	my @lines = split /\n/, $text;
	my ($title) = grep { /^wait event  / } @lines;
	my $end = index($title, 'waiting') + length 'waiting';
	my @rows = grep { /^Extension:/ } @lines;
	ok(@rows >= 2 && !(grep { substr(first_columns($_, $end + 2), -3) !~ /^\d  $/ } @rows),
		"table by $by: columns aligned by terminal columns") or diag encode("UTF-8", join("\n", @rows));

	next unless $by eq 'query';
	ok(index($text, 'SELECT /* \x1B]0;OWNED\x07 \x1B[2J \x1B[31m') >= 0,
		'table: the query text, its controls escaped')
	  or diag encode("UTF-8", $text);
	my ($cut) = $text =~ /(SELECT \$1, \/\* \S*)/;
	ok(defined $cut && $cut =~ /^SELECT \$1, \/\* é+\.\.\.$/ && length($cut) == 48,
		'table: a long text cut at 48 characters, between two of them')
	  or diag encode("UTF-8", $cut // "");
}

# One text that is not valid hides none: read in the SQL_ASCII database,
# every text shows, in a UTF-8 database and in the SQL_ASCII one itself
for my $db ('postgres', 'raw')
{
	my ($rc, $out, $err) = run_qzws($utf8, 'report', '--once', '-n', '0', '--by', 'query',
		$node->connstr($db));
	my $text = utf8_text($out) // '';
	ok($rc == 0 && index($text, $raw_shown) >= 0
		  && index($text, 'SELECT /* \x1B]0;OWNED\x07') >= 0
		  && index($text, 'SELECT $1, $2, $3 /* 日本語') >= 0
		  && $text !~ /no query texts/,
		"connected to $db: the text that is not UTF-8 as \\xNN, every other text as it is")
	  or diag "$err\n" . encode('UTF-8', $text);
}

# Widths in terminal columns: each table's lines are as wide as its title
# (its last column is right-aligned), and a cut text takes 48 columns
{
	my ($rc, $out) = run_qzws($utf8, 'report', '--once', '-n', '0', '--by', 'query', $conn);
	my $text = utf8_text($out) // '';
	my @lines = split /\n/, $text;
	for my $title (qr/^wait event  /, qr/^query  /)
	{
		my ($at) = grep { $lines[$_] =~ $title } 0 .. $#lines;
		my @table;
		for (my $i = $at // @lines; $i < @lines && $lines[$i] ne '' && $lines[$i] !~ /^[-*+] |^no query/; $i++)
		{
			push @table, $lines[$i];
		}
		my @off = grep { columns($_) != columns($table[0]) } @table;
		ok(@table > 8 && !@off, "table $title: every line as wide as the title, in columns")
		  or diag encode('UTF-8', join("\n", @table));
	}
	my %cut = (
		cjk => qr/(SELECT \$1, \$2, \$3 \/\* [日本語のテキストです]+\.\.\.)/,
		emoji => qr/(SELECT \$1, \$2, \$3, \$4 \/\* 😀+\.\.\.)/,
		marks => qr/(SELECT \$1, \$2, \$3, \$4, \$5 \/\* (?:e\x{301})+\.\.\.)/,
		toned => qr/(SELECT \$1, \$2, \$3, \$4, \$5, \$6 \/\* (?:👍🏽)+\.\.\.)/);
	for my $name (sort keys %cut)
	{
		my ($shown) = $text =~ $cut{$name};
		ok(defined $shown && columns($shown) <= 48 && columns($shown) >= 46,
			"table: the $name text cut between graphemes, within 48 columns")
		  or diag encode('UTF-8', $shown // $text);
	}
	ok(index($text, 'SELECT $1, $2 /* \u202Eab\u202C\u2028\u2066 *') >= 0
		  && $text !~ /[\x{200E}\x{200F}\x{202A}-\x{202E}\x{2066}-\x{2069}\x{2028}\x{2029}\x{ad}]/,
		'table: format and bidirectional controls and the line separator escaped')
	  or diag encode('UTF-8', $text);
}

# Where the terminal's charset is not UTF-8, all but ASCII is escaped too
my ($rc, $out) = run_qzws({ LC_ALL => 'C' }, 'report', '--once', '-n', '0', $conn);
ok($rc == 0 && $out !~ /[^\x0a\x20-\x7e]/ && index($out, 'Extension:ev\x1B[31m\u009B\x7F\u00E9\u20AC') >= 0,
	'table on an ASCII terminal: only printable ASCII') or diag $out;

# JSON: valid UTF-8 without raw controls, parsed back to the server's text
($rc, $out) = run_qzws($utf8, 'report', '--once', '--json', '-n', '0', '--by', 'query', $conn);
is(controls_in(utf8_text($out) // "\0"), '', 'JSON: valid UTF-8, no raw control');
my $json = eval { decode_json($out) };
ok($json, 'JSON parses') or diag $out;
my @states = @{ $json->{states} // [] };
ok((grep { ($_->{wait_event} // '') eq $event } @states),
	'JSON: the event name as the server has it');
ok((grep { ($_->{wait_event} // '') eq "raw\x{fffd}\x{fffd}" } @states),
	'JSON: bytes that are not UTF-8 as U+FFFD');
ok((grep { ($_->{query} // '') eq "SELECT /* $controls */ qzws_test_wait(\$1, \$2, \$3)" } @states),
	'JSON: the query text as the server has it');

# SVG: well-formed XML, valid UTF-8, no control.  By query the bar chart is
# each query's time split into its waits; by event, the wait time by event.
my $bars = $node->basedir . '/bars.svg';
my $hist = $node->basedir . '/hist.svg';
my $events = $node->basedir . '/events.svg';
($rc) = run_qzws($utf8, 'report', '--once', '-n', '0', '--by', 'query', '--svg', $bars,
	'--histogram-svg', $hist, '--json', $conn);
my ($rc_events) = run_qzws($utf8, 'report', '--once', '-n', '0', '--svg', $events, $conn);
# file, name, its labels hold the event, the query text's cut
for my $chart ([ $hist, 'histogram chart', 1, 40 ], [ $bars, 'query time chart', 0, 48 ],
	[ $events, 'bar chart', 1, undef ])
{
	my ($file, $name, $has_event, $cut) = @$chart;
	my $svg = slurp_file($file);
	my @texts;
	my $parsed = eval {
		XML::Parser->new(Handlers => { Char => sub { push @texts, $_[1] } })->parse($svg);
		1;
	};
	ok($rc == 0 && $rc_events == 0 && $parsed, "$name: well-formed XML") or diag "$@\n$svg";
	is(controls_in(utf8_text($svg) // "\0"), '', "$name: valid UTF-8, no control");
	my $all = join '', @texts;
	ok(index($all, 'Extension:ev\x1B[31m\u009B\x7Fé€') >= 0 && index($all, 'raw\xFF\xC3') >= 0,
		"$name: the labels with their controls escaped") or diag encode("UTF-8", $all)
	  if $has_event;
	ok($all =~ /(SELECT \$1, \/\* é+…)/ && length($1) == $cut,
		"$name: a long text cut at $cut characters, between two of them") or diag encode("UTF-8", $all)
	  if defined $cut;
}

# The query-time chart: bidirectional and format controls escaped in its
# labels, the text that is not UTF-8 as \xNN, and a value axis under the bars
{
	my $svg = utf8_text(slurp_file($bars)) // '';
	ok(index($svg, '\u202Eab\u202C\u2028\u2066') >= 0 && index($svg, 'caf\xE9 \xFF\xFE') >= 0
		  && $svg !~ /[\x{200E}\x{200F}\x{202A}-\x{202E}\x{2066}-\x{2069}\x{2028}\x{2029}]/,
		'query time chart: format controls escaped in the labels') or diag encode('UTF-8', $svg);
	my @ticks = $svg =~ /<text [^>]*text-anchor="middle" font-size="11">([0-9.]+)<\/text>/g;
	ok(@ticks >= 3 && $ticks[0] == 0 && $svg =~ /sessions running this query on average/,
		'query time chart: a value axis from 0') or diag "@ticks";
}
my $json_raw = (grep { ($_->{query} // '') =~ /^SELECT \/\* caf/ } @{ $json->{states} // [] })[0];
is($json_raw && $json_raw->{query}, "SELECT /* caf\x{fffd} \x{fffd}\x{fffd} */ \$1, \$2, \$3, \$4, \$5, \$6, \$7, \$8, \$9, qzws_test_wait(\$10, \$11, \$12)",
	'JSON: the text that is not UTF-8, with U+FFFD for its bytes');

# top's screen under a pseudo-terminal: what the server sent stays text
{
	local $ENV{LC_ALL} = 'C.UTF-8';
	# wide enough for the texts beside the figures
	my $t = QzwsTerminal->start('sh', '-c', 'stty cols 200 rows 60 && exec "$0" "$@"',
		$qzws, 'top', '-i', '0.3', '--by', 'query', $conn);
	# the waits come after top's first reading, or they would be in no window
	$t->wait_for(qr/ window \d/);
	$node->safe_psql('postgres', encode('UTF-8', qq{
SELECT /* $controls */ qzws_test_wait($code, 3, 1);
SELECT qzws_test_wait($raw_code, 2, 1);
SELECT qzws_test_flush(false);
}));
	$t->wait_for(qr/raw\\xFF\\xC3/);
	$t->type('q');
	$t->wait_exit(0);
	my $screen = $t->screen;

	# top's own sequences left out, nothing that acts on the terminal stays
	$screen =~ s/\e\[(?:\?1049[hl]|\?25[hl]|[HKJ])//g;
	my $text = utf8_text($screen);
	ok(defined $text, "top's screen: valid UTF-8");
	is(controls_in($text // "\0"), '', "top's screen: no raw control");
	ok(index($text // '', 'Extension:ev\x1B[31m\u009B\x7Fé€') >= 0
		  && index($text // '', 'SELECT /* \x1B]0;OWNED\x07') >= 0,
		"top's screen: the event and the query text, their controls escaped")
	  or diag QzwsTerminal::explain_screen($screen);
}

# The whole frames top drew, each as its lines of text
sub frames
{
	my $screen = shift;
	my @frames;
	for my $frame (grep { /\e\[J/ } split /\e\[H/, $screen)
	{
		$frame =~ s/\e\[J.*//s;
		$frame =~ s/\e\[K//g;
		push @frames, [ split /\r*\n/, $frame ];
	}
	return @frames;
}

# top on screens of a few sizes, grouped by query, with the wide texts: no
# line wraps (so the header and the key line stay), the share columns stay
# on 80 columns, and on a terminal that is not UTF-8 all is ASCII.  Idle
# waits are hidden: every idle process's wait in progress is a session
# waiting, which would leave 24 rows no room for the wait under test.
for my $case ([ 160, 40, 'C.UTF-8' ], [ 80, 24, 'C.UTF-8' ], [ 100, 30, 'C' ])
{
	my ($cols, $rows, $locale) = @$case;
	local $ENV{LC_ALL} = $locale;
	my $t = QzwsTerminal->start('sh', '-c', "stty cols $cols rows $rows && exec \"\$0\" \"\$@\"",
		$qzws, 'top', '-i', '0.3', '--by', 'query', $conn);
	$t->wait_for(qr/ window \d/);
	$node->safe_psql('postgres', encode('UTF-8',
		"SELECT 1, 2, 3 /* $wide{cjk} */, qzws_test_wait($code, 2, 1); SELECT qzws_test_flush(false)"));
	$t->wait_for(qr/Extension:ev/);
	my $drawn = length $t->screen;
	$t->wait_for_after($drawn, qr/\e\[J/);
	$t->type('q');
	$t->wait_exit(0);
	my $screen = $t->screen;
	my $name = "top at ${cols}x$rows ($locale)";
	my @frames = frames($screen);
	# the screens drawn before the first figures (reading, measuring) go first
	shift @frames while @frames && $frames[0][0] !~ / window \d/;
	my @wrong = grep {
		my @lines = @$_;
		my $text = utf8_text(join "\n", @lines) // '';
		!(@lines > 4 && @lines <= $rows && $lines[0] =~ /^qzws top / && $text =~ /^keys: g grouping/m)
		  || grep { columns($_) > $cols } split /\n/, $text;
	} @frames;
	ok(@frames > 1 && !@wrong && (grep { grep { /^Extension:ev.*SELECT/ } @$_ } @frames),
		"$name: no line wider than the screen, the header and the keys in place, in every frame")
	  or diag join("\n", map { columns($_) . " $_" } map { @$_ } @wrong);
	ok((grep { grep { /^wait event +query +waiting +share_%/ } @$_ } @frames),
		"$name: the share column beside the query texts")
	  or diag QzwsTerminal::explain_screen($screen);
	next unless $locale eq 'C';
	(my $bare = $screen) =~ s/\e\[[?0-9;]*[A-Za-z]//g;
	ok($bare !~ /[^\x00-\x7f]/, "$name: nothing but ASCII, the header's separators too")
	  or diag QzwsTerminal::explain_screen($screen);
}

done_testing();
