# qzws, the command-line report: a window between two readings holds
# exactly the waits made inside it, also across a reset and an eviction;
# JSON carries the table's figures; percentiles come from the difference of
# the histograms (of a stand-in view with the histogram's columns); top
# draws, redraws and gives the terminal back; each error a user meets is
# one line and a non-zero exit.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('report');
$node->init;
$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
qz_wait_states.max = 100
});
$node->start;
# Version 1.0 has no histograms; the part on them below puts a stand-in
# view with known buckets in the place of version 1.1's.
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states VERSION '1.0';
CREATE EXTENSION qzws_test;
CREATE EXTENSION pg_stat_statements;
CREATE ROLE reader LOGIN;
CREATE DATABASE other;
});
my $qzws = $node->config_data('--bindir') . '/qzws';
# the tests' sessions are named after the test file; the report's are known
# by the name the program gives them
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

my %code;
for my $name (qw(report_window report_old report_reset report_hist report_evict))
{
	$code{$name} = $node->safe_psql('postgres', "SELECT qzws_test_register_event('$name')");
}

# n waits of ms each on an event, merged into the shared table at once; the
# duration always a numeric literal, so that all have one query id
sub waits
{
	my ($name, $n, $ms) = @_;
	$node->safe_psql('postgres', sprintf(
		'SELECT qzws_test_wait(%s, %d, %.2f); SELECT qzws_test_flush(false)',
		$code{$name}, $n, $ms));
}

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

# A report in the background; returns once it has taken its first reading:
# its session rests after the statement that reads.
sub start_report
{
	my %r = (out => '', err => '');
	$r{h} = IPC::Run::start([ $qzws, 'report', @_ ],
		'<', \undef, '>', \$r{out}, '2>', \$r{err});
	$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws'
                 AND state = 'idle' AND query LIKE 'SELECT 0, %UNION ALL%')})
	  or do { $r{h}->kill_kill; die "the report took no first reading: $r{err}" };
	return \%r;
}

sub finish_report
{
	my $r = shift;
	$r->{h}->finish;
	return ($r->{h}->result(0), $r->{out}, $r->{err});
}

# The table's rows, by the column titles of its header line
sub parse_table
{
	my @lines = split /\n/, shift;
	my ($at) = grep { $lines[$_] =~ /^(backend type|wait event)  / } 0 .. $#lines;
	return () unless defined $at;
	my @titles = split /\s{2,}/, $lines[$at];
	my @rows;
	for my $line (@lines[ $at + 1 .. $#lines ])
	{
		last if $line eq '' || $line =~ /^[*(]/;
		my %row;
		@row{@titles} = split /\s{2,}/, $line;
		push @rows, \%row;
	}
	return @rows;
}

sub row_of
{
	my ($event, @rows) = @_;
	my @match = grep { ($_->{'wait event'} // '') =~ /^Extension:\Q$event\E( \*)?$/ } @rows;
	return $match[0];
}

sub state_of
{
	my ($event, $json) = @_;
	my @match = grep { ($_->{wait_event} // '') eq $event } @{ $json->{states} };
	return $match[0];
}

# A window with waits before and inside it
waits('report_old', 3, 1);
waits('report_window', 4, 1);
my $r = start_report('-i', '2', '-n', '0', $conn);
waits('report_window', 7, 2);
my ($rc, $out, $err) = finish_report($r);
is($rc, 0, 'report: exit 0');
my @rows = parse_table($out);
like($out, qr/^qz_wait_states on .*, window of 2\.\d s, /, 'report: the window in the header');
is(row_of('report_window', @rows)->{calls}, 7, 'report: exactly the waits made in the window');
ok(!row_of('report_old', @rows), 'report: a state without waits in the window is left out');
ok(!exists $rows[0]{p50_ms}, 'report: no percentile columns without histograms');
ok(!(grep { /^-\d/ } map { values %$_ } @rows), 'report: no negative figure') or diag $out;

# The table and JSON since the last reset: the same states and figures
my ($rc1, $table) = run_qzws('report', '--once', '-n', '0', $conn);
my ($rc2, $json_text) = run_qzws('report', '--once', '--json', '-n', '0', $conn);
my $json = eval { decode_json($json_text) };
ok($rc1 == 0 && $rc2 == 0 && $json, '--json parses') or diag $json_text;
ok($json->{window}{since_reset}, '--json: since the last reset');
my $row = row_of('report_window', parse_table($table));
my $state = state_of('report_window', $json);
is($state->{calls}, 11, '--once: every wait since the reset');
is($row->{calls}, $state->{calls}, '--json: the calls of the table');
is($row->{mean_ms}, sprintf('%.3f', $state->{mean_time}), '--json: the mean of the table');
ok(abs($row->{'share_%'} - $state->{share}) < 0.2, '--json: the share of the table')
  or diag "$row->{'share_%'} vs $state->{share}";
ok(abs($row->{waiting} - $state->{waiting}) <= 0.0015 + 0.05 * $state->{waiting},
	'--json: the wait time per second of the table')
  or diag "$row->{waiting} vs $state->{waiting}";

# By query, with the text from pg_stat_statements
($rc, $json_text) = run_qzws('report', '--once', '--json', '--by', 'query', '-n', '0', $conn);
$state = state_of('report_window', decode_json($json_text));
is($state->{query}, 'SELECT qzws_test_wait($1, $2, $3)', '--by query: the query text');
like($state->{queryid}, qr/^-?[1-9]\d*$/, '--by query: the query id');

# A reset inside the window
waits('report_reset', 5, 1);
$r = start_report('-i', '2', '-n', '0', $conn);
waits('report_reset', 3, 1);
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
waits('report_reset', 2, 1);
($rc, $out) = finish_report($r);
like($out, qr/^the statistics were reset at \d\d:\d\d:\d\d, inside the window: the figures cover the [\d.]+ s since$/m,
	'a reset inside the window is said');
@rows = parse_table($out);
is(row_of('report_reset', @rows)->{calls}, 2, 'after a reset inside the window: the waits since');
ok(!(grep { /^-\d/ } map { values %$_ } @rows), 'after a reset: no negative figure') or diag $out;

# Percentiles of the window from the difference of two readings of the
# histograms: a stand-in view with the histogram's columns, which the test
# fills with the buckets of the waits it makes.
$node->safe_psql('postgres', q{
CREATE TABLE hist (backend_type text, queryid bigint, wait_event_type text, wait_event text,
                   lower_ms float8, upper_ms float8, calls bigint);
CREATE VIEW qz_wait_states_histogram AS
  SELECT *, sum(calls) OVER (PARTITION BY backend_type, queryid, wait_event_type, wait_event
                             ORDER BY lower_ms)::bigint AS cumulative_calls
    FROM hist;
GRANT SELECT ON qz_wait_states_histogram TO PUBLIC;
});
sub bucket
{
	my ($lower, $upper, $calls) = @_;
	$node->safe_psql('postgres', qq{
INSERT INTO hist SELECT backend_type, queryid, wait_event_type, wait_event, $lower, $upper, $calls
  FROM qz_wait_states WHERE wait_event = 'report_hist'});
}
waits('report_hist', 5, 1.5);
bucket(1.024, 2.048, 5);
my $svg = $node->basedir . '/chart.svg';
my $hsvg = $node->basedir . '/histogram.svg';
$r = start_report('-i', '2', '-n', '0', '--json', '--svg', $svg, '--histogram-svg', $hsvg, $conn);
waits('report_hist', 20, 3);
waits('report_hist', 2, 30);
bucket(2.048, 4.096, 20);
bucket(16.384, 32.768, 2);
($rc, $json_text) = finish_report($r);
$state = state_of('report_hist', decode_json($json_text));
my $max = $node->safe_psql('postgres',
	q{SELECT max(max_time) FROM qz_wait_states WHERE wait_event = 'report_hist'});
is($state->{calls}, 22, 'histogram window: the calls');
# 22 waits: the 11th of 20 in [2.048, 4.096), the 20.9th and 21.78th in the
# 2 of [16.384, 32.768), that bucket narrowed to the longest wait
ok(abs($state->{p50_time} - 3.1744) < 1e-6, 'p50 interpolated in its bucket')
  or diag $state->{p50_time};
my $top = $max < 32.768 ? $max : 32.768;
my $p95 = 16.384 + 0.9 / 2 * ($top - 16.384);
ok(abs($state->{p95_time} - $p95) < 1e-6, 'p95 interpolated in its bucket, up to the longest wait')
  or diag "$state->{p95_time} vs $p95";
my $p99 = 16.384 + 1.78 / 2 * ($top - 16.384);
ok(abs($state->{p99_time} - $p99) < 1e-6, 'p99 interpolated in its bucket, up to the longest wait')
  or diag "$state->{p99_time} vs $p99";
my $chart = slurp_file($svg);
my $hchart = slurp_file($hsvg);
like($chart, qr/^<svg .*Extension:report_hist.*<\/svg>$/s, '--svg: a chart with the state');
like($hchart, qr/^<svg .*Extension:report_hist.*22 waits.*<\/svg>$/s,
	'--histogram-svg: a distribution of the state');
# since the reset, the 5 waits before the window too: the 26.73th of 27
($rc, $out) = run_qzws('report', '--once', '-n', '0', $conn);
$row = row_of('report_hist', parse_table($out));
$p99 = 16.384 + (0.99 * 27 - 25) / 2 * ($top - 16.384);
is($row->{p99_ms}, sprintf('%.3f', $p99), 'the table shows the percentiles');
# A histogram that counts other waits than its record (as one read across a
# flush would): read again, and still so, no percentiles rather than wrong ones
bucket(1.024, 2.048, 1);
($rc, $json_text) = run_qzws('report', '--once', '--json', '-n', '0', $conn);
$state = state_of('report_hist', decode_json($json_text));
ok($rc == 0 && $state->{calls} == 27 && !defined $state->{p50_time} && !defined $state->{p99_time},
	'a histogram that disagrees with its record: no percentiles') or diag $json_text;
$node->safe_psql('postgres', 'DROP VIEW qz_wait_states_histogram; DROP TABLE hist');

# top under a pseudo-terminal: frames, a grouping switch, and the terminal
# settings before and after, by quitting with q and with Ctrl-C
for my $quit ([ 'q', 1 ], [ "\x03", 0 ])
{
	my ($key, $switch) = @$quit;
	my ($in, $screen) = ('', '');
	my $h = IPC::Run::start(
		[ 'perl', '-e',
		  'system("stty -g"); my $rc = system(@ARGV) >> 8; print "rc=$rc\n"; system("stty -g")',
		  $qzws, 'top', '-i', '0.3', $conn ],
		'<pty<', \$in, '>pty>', \$screen,
		IPC::Run::timeout($PostgreSQL::Test::Utils::timeout_default));
	my $frames = sub { scalar(() = $screen =~ /qzws top · .* · window /g) };
	$h->pump until $frames->() >= 2;
	my $name = $key eq 'q' ? 'q' : 'Ctrl-C';
	if ($switch)
	{
		$in .= 'g';
		$h->pump until $screen =~ /g grouping \(by query\)/;
		pass("top ($name): g switches to grouping by query");
		$h->pump until $screen =~ /by query.*wait event  +query  /s;
	}
	$in .= $key;
	$h->finish;
	ok($frames->() >= 2, "top ($name): draws and redraws in place");
	like($screen, qr/\e\[\?1049h.*\e\[\?25h\e\[\?1049l.*rc=0/s,
		"top ($name): leaves the alternate screen, shows the cursor, exits 0");
	my @stty = $screen =~ /^([0-9a-f]+(?::[0-9a-f]+){10,})\r?$/mg;
	ok(@stty == 2 && $stty[0] eq $stty[1], "top ($name): the terminal's settings come back")
	  or diag explain \@stty;
}

# Eviction inside the window: a state evicted and back is marked, with its
# waits since; the passes are said.  The state's first wait is the shortest
# record of the table, evicted first.
waits('report_evict', 1, 0);
$r = start_report('-i', '2', '-n', '0', '--json', $conn);
$node->safe_psql('postgres', q{
BEGIN;
SELECT qzws_test_wait(x'01000000'::int + 2000 + id, 1, 0.2) FROM generate_series(1, 150) AS id;
COMMIT;
SELECT qzws_test_flush(false);
});
# longer than the flood's, so that later merges evict others first
waits('report_evict', 3, 5);
($rc, $json_text) = finish_report($r);
$json = decode_json($json_text);
$state = state_of('report_evict', $json);
ok($json->{window}{eviction_passes} >= 1 && $json->{window}{states_evicted} >= 1,
	'eviction inside the window: passes and evicted states said');
ok($state->{calls} == 3 && $state->{affected}, 'a state evicted and back: marked, its waits since');
ok(!(grep { $_->{calls} < 0 || $_->{total_time} < 0 } @{ $json->{states} }),
	'eviction: no negative figure');

# What users get wrong, each one line and a non-zero exit
my $bare = PostgreSQL::Test::Cluster->new('bare');
$bare->init;
$bare->start;
$bare->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');

my @errors = (
	[ 'module not loaded', [ 'report', '--once', $bare->connstr('postgres') ],
	  qr/^qzws: qz_wait_states is not loaded on this server: add it to shared_preload_libraries and restart the server$/ ],
	[ 'extension not created', [ 'report', '--once', $node->connstr('other') ],
	  qr/^qzws: the extension qz_wait_states is not created in database "other": run CREATE EXTENSION qz_wait_states there$/ ],
	[ 'query ids hidden, grouped by query', [ 'report', '--once', '--by', 'query', "$conn user=reader" ],
	  qr/^qzws: query ids are hidden from role "reader" \(it lacks the privileges of pg_read_all_stats\): group by event or backend, or grant it pg_read_all_stats$/ ],
	[ 'no server', [ 'report', '--once', $bare->connstr('postgres') ],
	  qr/^qzws: connection to server .* failed: .*$/, sub { $bare->stop } ],
	[ 'bad option', [ 'report', '--interval', '0', $conn ],
	  qr/^qzws: invalid interval "0": give seconds, more than 0$/ ]);

my $stock = $ENV{QZWS_STOCK_SERVER};
if ($stock && -x "$stock/bin/postgres")
{
	my $snode = PostgreSQL::Test::Cluster->new('stock', install_path => $stock);
	$snode->init;
	$snode->append_conf('postgresql.conf', "shared_preload_libraries = 'qz_wait_states'");
	$snode->start;
	$snode->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
	push @errors, [ 'timing off', [ 'report', '--once', $snode->connstr('postgres') ],
	  qr/^qzws: wait timing of qz_wait_states is off on this server: it lacks the wait-event hooks patch$/ ];
}
for my $case (@errors)
{
	my ($name, $args, $message, $before) = @$case;
	$before->() if $before;
	my ($rc, $out, $err) = run_qzws(@$args);
	ok($rc != 0 && $out eq '' && $err =~ $message && $err =~ tr/\n// == 1,
		"$name: one line and a non-zero exit") or diag "rc $rc, out: $out, err: $err";
}

# Hidden query ids with the default grouping: said, and grouped by event
($rc, $out) = run_qzws('report', '--once', "$conn user=reader");
ok($rc == 0 && $out =~ /^query ids are hidden from this role .*: grouped by event$/m
	  && row_of('report_evict', parse_table($out))->{calls} == 3,
	'query ids hidden: said in the header, the report grouped by event') or diag $out;

# The connection lost inside the window
$r = start_report('-i', '3', $conn);
$node->safe_psql('postgres',
	q{SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'qzws'});
($rc, $out, $err) = finish_report($r);
ok($rc != 0 && $out eq '' && $err =~ /^qzws: lost the connection to .*:\d+\/postgres\n\z/,
	'connection lost in the window: one line and a non-zero exit') or diag "rc $rc, err: $err";

done_testing();
