# Percentiles of qzws: a window's are estimated within what the window is
# known to hold (a single wait is its own p50, p95 and p99, whatever the
# record's older waits were); since the reset, --once gives the figures of
# the view qz_wait_states.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('percentiles');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
});
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

my %code;
for my $name (qw(pct_one pct_two pct_view))
{
	$code{$name} = $node->safe_psql('postgres', "SELECT qzws_test_register_event('$name')");
}

# n waits of ms each, merged at once; one query id for all
sub waits
{
	my ($name, $n, $ms) = @_;
	$node->safe_psql('postgres', sprintf(
		'SELECT qzws_test_wait(%s, %d, %.3f); SELECT qzws_test_flush(false)',
		$code{$name}, $n, $ms));
}

sub state_of
{
	my ($event, $json) = @_;
	my @match = grep { ($_->{wait_event} // '') eq $event } @{ $json->{states} };
	return $match[0];
}

# The event's non-empty buckets: lower bound => [upper bound, waits]
sub buckets
{
	my $event = shift;
	my %b;
	for my $row (split /\n/, $node->safe_psql('postgres', qq{
SELECT lower_ms, coalesce(upper_ms, 'Infinity'), sum(calls)
  FROM qz_wait_states_histogram WHERE wait_event = '$event' GROUP BY 1, 2}))
	{
		my ($lower, $upper, $calls) = split /\|/, $row;
		$b{$lower} = [ $upper, $calls ];
	}
	return \%b;
}

# Older waits, shorter and longer than the window's
for my $name (qw(pct_one pct_two))
{
	waits($name, 3, 1);
	waits($name, 1, 20);
}
my $before = buckets('pct_two');

my ($out, $err) = ('', '');
my $h = IPC::Run::start([ $qzws, 'report', '-i', '2', '--json', '-n', '0', $conn ],
	'<', \undef, '>', \$out, '2>', \$err);
$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws'
                 AND state = 'idle' AND query LIKE 'SELECT 0, %UNION ALL%')})
  or die "the report took no first reading: $err";
waits('pct_one', 1, 5.649);
waits('pct_two', 2, 5);
$h->finish;
my $json = decode_json($out);

my $one = state_of('pct_one', $json);
is($one->{calls}, 1, 'a window with one wait');
ok(abs($one->{$_} - $one->{total_time}) < 1e-6, "one wait: $_ is its duration")
  or diag "$_ $one->{$_}, the wait $one->{total_time}"
  for qw(p50_time p95_time p99_time);

# Two waits: within their buckets, and neither longer than the total less
# the least the other can be
my $two = state_of('pct_two', $json);
my $after = buckets('pct_two');
my @window = sort { $a <=> $b }
  grep { $after->{$_}[1] > ($before->{$_} ? $before->{$_}[1] : 0) } keys %$after;
my ($lo, $hi) = ($window[0], $after->{ $window[-1] }[0]);
$hi = $two->{total_time} - $lo if $two->{total_time} - $lo < $hi;
is($two->{calls}, 2, 'a window with two waits');
ok($two->{$_} >= $lo - 1e-9 && $two->{$_} <= $hi + 1e-9,
	"two waits: $_ within what the window holds")
  or diag "$_ $two->{$_} outside [$lo, $hi]"
  for qw(p50_time p95_time p99_time);

# Since the reset: the view's figures, for states of spread-out waits too
waits('pct_view', 1, 1);
waits('pct_view', 2, 2);
waits('pct_view', 3, 3);
waits('pct_view', 1, 5);
waits('pct_view', 1, 8);
waits('pct_view', 1, 13);
my $table = '';
IPC::Run::run([ $qzws, 'report', '--once', '--json', '-n', '0', $conn ], '<', \undef, '>', \$out);
IPC::Run::run([ $qzws, 'report', '--once', '-n', '0', $conn ], '<', \undef, '>', \$table);
$json = decode_json($out);
for my $event (qw(pct_one pct_two pct_view))
{
	my $state = state_of($event, $json);
	my ($p50, $p95, $p99) = split /\|/, $node->safe_psql('postgres', qq{
SELECT p50_time, p95_time, p99_time FROM qz_wait_states WHERE wait_event = '$event'});
	ok(abs($state->{p50_time} - $p50) < 1e-9 && abs($state->{p95_time} - $p95) < 1e-9
		  && abs($state->{p99_time} - $p99) < 1e-9,
		"--once: the view's percentiles for $event")
	  or diag "qzws $state->{p50_time} $state->{p95_time} $state->{p99_time}, view $p50 $p95 $p99";
	my @shown = map { sprintf '%.3f', $_ } $p50, $p95, $p99;
	like($table, qr/^Extension:$event\s.*\s\Q$shown[0]\E\s+\Q$shown[1]\E\s+\Q$shown[2]\E$/m,
		"--once: the table shows them for $event");
}

done_testing();
