# A past window as the DBA reads it: --since and --until in the client's
# time zone (TZ), however far from the server's, JSON times with their
# offset; percentiles that keep to the window (waits of one duration come
# out at it); --by query says that the history keeps no query times.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('history_time');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
qz_wait_states.history_interval = 1
autovacuum = off
timezone = 'Asia/Tokyo'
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
  qw(before_it in_it);

sub run_qzws
{
	my ($tz, @args) = @_;
	my ($out, $err) = ('', '');
	local $ENV{TZ} = $tz;
	IPC::Run::run([ $qzws, @args ], '<', \undef, '>', \$out, '2>', \$err);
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
	my $t = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
	$node->poll_query_until('postgres',
		"SELECT history_end > '$t'::timestamptz FROM qz_wait_states_info")
	  or die "no sample after $t";
}

# Waits before the window, then the window's: 40 busy waits of 20 ms each
$node->safe_psql('postgres',
	"SELECT qzws_test_wait($code{before_it}, 3, 1); SELECT qzws_test_flush(false)");
sample_after();
sleep 2;
my $since_utc = $node->safe_psql('postgres', 'SELECT extract(epoch FROM clock_timestamp())');
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
$node->safe_psql('postgres',
	"SELECT qzws_test_busy_wait($code{in_it}, 40, 20000); SELECT qzws_test_flush(false)");
my ($lo, $hi, $mean) = split /\|/, $node->safe_psql('postgres', qq{
SELECT min_time, max_time, total_time / calls FROM qz_wait_states
 WHERE wait_event = 'in_it'});
sample_after();

# The window's start as the header of a New York client prints it
my $ny = 'America/New_York';
my $ny_clock = `TZ=$ny date -d \@$since_utc +%H:%M:%S`;
chomp $ny_clock;
my ($rc, $out, $err) = run_qzws($ny, 'report', '--since', $ny_clock, '-n', '0', '--json', $conn);
is($rc, 0, "--since $ny_clock under TZ=$ny") or diag $err;
my $json = decode_json($out);
ok(state_of('in_it', $json), 'the window holds the waits after that time');
ok(!state_of('before_it', $json), 'and none before it, though the server runs in Tokyo');
my $offset = `TZ=$ny date -d \@$since_utc +%:z`;
chomp $offset;
like($json->{window}{start}, qr/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\Q$offset\E$/,
	"JSON times carry the client's offset ($offset)");

# The same instant in other forms and zones: a date and time, an offset, UTC
my $ny_stamp = `TZ=$ny date -d \@$since_utc '+%Y-%m-%d %H:%M:%S'`;
my $utc_stamp = `TZ=UTC date -d \@$since_utc '+%Y-%m-%dT%H:%M:%S'`;
chomp($ny_stamp, $utc_stamp);
for my $case ([ $ny, $ny_stamp ], [ 'Asia/Kolkata', "$ny_stamp$offset" ], [ 'Europe/Paris', "${utc_stamp}Z" ],
	[ 'Pacific/Auckland', "$utc_stamp UTC" ])
{
	my ($tz, $text) = @$case;
	($rc, $out, $err) = run_qzws($tz, 'report', '--since', $text, '-n', '0', '--json', $conn);
	my $j = $rc == 0 ? decode_json($out) : { states => [] };
	ok($rc == 0 && state_of('in_it', $j) && !state_of('before_it', $j), "TZ=$tz --since '$text'")
	  or diag $err;
}

# The table's header in the client's zone, and the window's start is what was asked
($rc, $out, $err) = run_qzws($ny, 'report', '--since', $ny_clock, $conn);
my ($shown) = $out =~ /, window of .*, (\d\d:\d\d:\d\d) to /;
ok(defined $shown && abs(clock_seconds($shown) - clock_seconds($ny_clock)) <= 2,
	"the header's start ($shown) is within a sample of the time given ($ny_clock)");
unlike($out, qr/reaches beyond the history/, 'a window up to now is not said to reach beyond the history');

sub clock_seconds
{
	my ($h, $m, $s) = split /:/, shift;
	return $h * 3600 + $m * 60 + $s;
}

# Percentiles of waits of one duration: that duration, never outside the
# window's shortest and longest, never a p99 below the mean
my $state = state_of('in_it', $json);
note "waits: shortest $lo, longest $hi, mean $mean ms; p50 $state->{p50_time}, "
  . "p95 $state->{p95_time}, p99 $state->{p99_time}";
for my $p (qw(p50_time p95_time p99_time))
{
	ok($state->{$p} >= $lo - 1e-6 && $state->{$p} <= $hi + 1e-6,
		"$p ($state->{$p}) within the waits' shortest and longest ($lo, $hi)");
}
ok($state->{p99_time} >= $mean - 1e-6, "p99 ($state->{p99_time}) not below the mean ($mean)");

# By query: no split, and the reason
($rc, $out, $err) = run_qzws($ny, 'report', '--since', $ny_clock, '--by', 'query', '--json', $conn);
$json = decode_json($out);
ok(exists $json->{queries} && !defined $json->{queries}, '--by query: "queries" is null');
like($json->{queries_unavailable}, qr/^no query times in a past window: the history keeps no figures of pg_stat_statements per sample/,
	'--by query: and says why');
($rc, $out, $err) = run_qzws($ny, 'report', '--since', $ny_clock, '--by', 'query', $conn);
like($out, qr/^no query times in a past window: /m, '--by query: the table says why too');

$node->stop;
done_testing();
