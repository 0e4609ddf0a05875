# qzws report --since/--until: a past window read from the history holds
# what a live window over the same seconds printed; it says when the window
# reaches beyond the history; --timeline-svg draws the samples; the errors
# a user meets are one line.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('history_report');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
qz_wait_states.history_interval = 1
autovacuum = off
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE EXTENSION pg_stat_statements;
});
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');
my %code = map { $_ => $node->safe_psql('postgres', "SELECT qzws_test_register_event('$_')") }
  qw(past_window past_other);

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

sub state_of
{
	my ($event, $json) = @_;
	my @match = grep { ($_->{wait_event} // '') eq $event } @{ $json->{states} };
	return $match[0];
}

sub sample_after
{
	my ($t) = @_;
	$node->poll_query_until('postgres',
		"SELECT history_end > '$t'::timestamptz FROM qz_wait_states_info")
	  or die "no sample after $t";
}

# A live window of 4 s, with waits in two of its seconds, and some before it
$node->safe_psql('postgres',
	"SELECT qzws_test_wait($code{past_other}, 5, 1); SELECT qzws_test_flush(false)");
sample_after($node->safe_psql('postgres', 'SELECT clock_timestamp()'));
$node->safe_psql('postgres', 'SELECT pg_stat_statements_reset()');
my %r = (out => '', err => '');
$r{h} = IPC::Run::start([ $qzws, 'report', '-i', '4', '-n', '0', '--json', $conn ],
	'<', \undef, '>', \$r{out}, '2>', \$r{err});
$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws'
                 AND state = 'idle' AND query LIKE 'SELECT 0, %UNION ALL%')})
  or die "the report took no first reading: $r{err}";
$node->safe_psql('postgres',
	"SELECT qzws_test_wait($code{past_window}, 3, 2); SELECT qzws_test_flush(false)");
sample_after($node->safe_psql('postgres', 'SELECT clock_timestamp()'));
$node->safe_psql('postgres',
	"SELECT qzws_test_wait($code{past_window}, 4, 1); SELECT qzws_test_flush(false)");
$r{h}->finish;
is($r{h}->result(0), 0, 'the live window') or diag $r{err};
my $live = decode_json($r{out});
my $live_state = state_of('past_window', $live);
is($live_state->{calls}, 7, 'the live window holds the waits made in it');
sample_after($node->safe_psql('postgres', 'SELECT clock_timestamp()'));

# The same seconds from the history
my @window = ('--since', $live->{window}{start}, '--until', $live->{window}{end});
my ($rc, $out, $err) = run_qzws('report', @window, '-n', '0', '--json', $conn);
is($rc, 0, 'the past window') or diag $err;
my $past = decode_json($out);
my $past_state = state_of('past_window', $past);
is_deeply([ map { $past_state->{$_} } qw(calls total_time mean_time idle) ],
	[ map { $live_state->{$_} } qw(calls total_time mean_time idle) ],
	'the past window holds what the live one printed: calls, total, mean');
ok(!state_of('past_other', $past), 'and nothing of the waits before it');
ok(defined $past_state->{p50_time}
	  && $past_state->{p50_time} >= 1 && $past_state->{p99_time} <= $live_state->{p99_time} * 2 + 0.1,
	'percentiles from the kept buckets');
like($err, qr/^qzws: from the history: \d+ samples$/m, 'JSON: the samples said on stderr');

# The same, grouped by query, and as a table
($rc, $out, $err) = run_qzws('report', @window, '-n', '0', '--json', '--by', 'query', $conn);
my $by_query = state_of('past_window', decode_json($out));
like($by_query->{queryid} // '', qr/^-?\d+$/, '--by query: the kept key\'s query id');
like($by_query->{query} // '', qr/qzws_test_wait/, '--by query: its text');
($rc, $out, $err) = run_qzws('report', @window, '-n', '0', $conn);
like($out, qr/^qz_wait_states on .*, window of .*\nwaiting: .*\n(?:.*\n)*from the history: \d+ samples\n/,
	'the table: the header, then the samples');
like($out, qr/^Extension:past_window\s+\S+\s+\S+\s+7\s/m, 'the table: the event\'s row');

# Beyond what the history holds
($rc, $out, $err) = run_qzws('report', '--since', '-1 day', $conn);
like($out, qr/^the window reaches beyond the history, which holds \d\d:\d\d:\d\d to \d\d:\d\d:\d\d$/m,
	'a window reaching beyond the history says so');
($rc, $out, $err) = run_qzws('report', '--since', '2000-01-01', '--until', '2000-01-02', $conn);
like($out, qr/from the history: 0 samples\n.*reaches beyond/s, 'a window before the history: no samples, said');

# The timeline chart
my $svg = $node->basedir . '/timeline.svg';
($rc, $out, $err) = run_qzws('report', '--timeline-svg', $svg, '-n', '3', $conn);
is($rc, 0, '--timeline-svg') or diag $err;
my $chart = slurp_file($svg);
like($chart, qr/^<svg .*<\/svg>\n\z/s, 'the chart is an SVG document');
like($chart, qr/>Extension [\d.]+ %: past_window [\d.]+ %/, 'its legend names the class and its top event');
my @columns = $chart =~ /<rect x="[\d.]+" y="[\d.]+" width="[\d.]+" height="[\d.]+" fill="#2e4057"\/>/g;
ok(@columns >= 2, 'the class is drawn in the samples with its waits');
# its time axis ticks on round times of the clock, a round step apart
my @ticks = map { my @p = split /:/; $p[0] * 3600 + $p[1] * 60 + ($p[2] // 0) }
  $chart =~ /text-anchor="middle" fill="#555">(\d\d:\d\d(?::\d\d)?)</g;
my %steps = map { $ticks[$_] - $ticks[ $_ - 1 ] => 1 } 1 .. $#ticks;
my ($step) = keys %steps;
ok(@ticks >= 2 && keys %steps == 1 && (grep { $_ == $step } 1, 2, 5, 10, 15, 30, 60, 120, 300)
	  && !(grep { $_ % $step } @ticks),
	'the time axis: ticks on round times') or diag "@ticks";

# What users get wrong
my @errors = (
	[ [ 'report', '--since', '-1 hour', '--once', $conn ], 2,
	  qr/^qzws: --since, --until and --timeline-svg read the history: no --once or --interval with them$/ ],
	[ [ 'top', '--since', '-1 hour', $conn ], 2, qr/^qzws: --since is an option of report, not of top: try "qzws top --help"$/ ],
	[ [ 'report', '--since', 'yesterday', '--until', '-2 days', $conn ], 1,
	  qr/^qzws: the window is empty: --until must come after --since$/ ],
	[ [ 'report', '--since', 'not a time', $conn ], 2,
	  qr/^qzws: invalid time "not a time" for --since: try "2027-01-04 09:30:00", "09:30" or "-1 hour"; see "qzws report --help"$/ ],
	[ [ 'report', '--until', '2027-02-30 10:00', $conn ], 2, qr/^qzws: invalid time "2027-02-30 10:00" for --until: / ],
);
for my $e (@errors)
{
	my ($args, $want_rc, $want) = @$e;
	($rc, $out, $err) = run_qzws(@$args);
	is($rc, $want_rc, "@$args: exit $want_rc");
	like($err, $want, "@$args: one line");
}

# A server with the history off
$node->append_conf('postgresql.conf', 'qz_wait_states.history_interval = 0');
$node->restart;
($rc, $out, $err) = run_qzws('report', '--since', '-1 hour', $conn);
is($rc, 1, 'history off: fails');
like($err,
	qr/^qzws: the history of qz_wait_states is off on this server: set qz_wait_states.history_interval and restart the server$/,
	'history off: says how to turn it on');

$node->stop;
done_testing();
