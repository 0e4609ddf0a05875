# The qz_wait_states and qz_wait_states_info views: their arithmetic, the
# marking of idle waits against the server's real event names, the info
# across eviction and reset, and the join with pg_stat_statements.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('views');
$node->init;
$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
qz_wait_states.max = 100
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE EXTENSION pg_stat_statements;
CREATE ROLE reader LOGIN;
});

my $start = $node->safe_psql('postgres', 'SELECT now()');
is($node->safe_psql('postgres',
		qq{SELECT dealloc, stats_reset <= now() AND stats_reset > '$start'::timestamptz - '1 min'::interval
		     FROM qz_wait_states_info}),
	'0|t', 'info after start: no eviction, reset time is the start');

# Arithmetic: three waits of about 20 ms on one custom event.
my $code = $node->safe_psql('postgres', q{SELECT qzws_test_register_event('view_work')});
$node->safe_psql('postgres',
	qq{SELECT qzws_test_wait($code, 3, 20); SELECT qzws_test_flush(false)});
is( $node->safe_psql(
		'postgres', q{
SELECT v.calls, v.idle,
       v.mean_time = v.total_time / v.calls,
       abs(v.share - 100 * v.total_time /
           (SELECT sum(total_time) FROM qz_wait_states WHERE NOT idle)) < 1e-9,
       v.min_time <= v.mean_time AND v.mean_time <= v.max_time,
       v.total_time >= 60
  FROM qz_wait_states v WHERE wait_event = 'view_work'}),
	'3|f|t|t|t|t',
	'calls, mean_time and share of a known wait');
is($node->safe_psql('postgres',
		q{SELECT round(sum(share)::numeric, 6), count(*) FILTER (WHERE idle AND share IS NOT NULL)
		    FROM qz_wait_states}),
	'100.000000|0', 'shares of non-idle rows add up to 100; idle rows have none');

# Idle marking: a wait on every event of the classes that hold idle events,
# under the server's own names, then the idle rows must be exactly these.
my %idle = map { $_ => 1 } (
	(map { "Activity/$_" } qw(ArchiverMain AutovacuumMain BgwriterHibernate
		BgwriterMain CheckpointerMain CheckpointerShutdown IoWorkerMain
		LogicalApplyMain LogicalLauncherMain LogicalParallelApplyMain
		RecoveryWalStream ReplicationSlotsyncMain ReplicationSlotsyncShutdown
		SysloggerMain WalReceiverMain WalSenderMain WalSummarizerWal
		WalWriterMain)),
	'Client/ClientRead', 'Client/WalSenderWaitForWal',
	(map { "Timeout/$_" } qw(BaseBackupThrottle CheckpointWriteDelay PgSleep
		RecoveryApplyDelay RecoveryRetrieveRetryInterval VacuumDelay
		WalSummarizerError)));
$node->safe_psql('postgres', q{
SELECT qz_wait_states_reset();
BEGIN;
SELECT qzws_test_wait(class + id)
  FROM unnest(ARRAY[x'05000000'::int, x'06000000'::int, x'09000000'::int,
                    x'0A000000'::int]) AS class,
       generate_series(0, 19) AS id;
COMMIT;
SELECT qzws_test_flush(false);
});
my %seen = map { $_ => 1 } split /\n/, $node->safe_psql('postgres', q{
SELECT wait_event_type || '/' || wait_event FROM qz_wait_states
 WHERE backend_type = 'client backend' AND wait_event <> 'unknown wait event'});
for my $name (sort keys %idle)
{
	ok($seen{$name}, "the server names an event $name");
}
my @marked = split /\n/, $node->safe_psql('postgres', q{
SELECT DISTINCT wait_event_type || '/' || wait_event FROM qz_wait_states
 WHERE idle AND wait_event <> 'unknown wait event' ORDER BY 1});
is_deeply(\@marked, [ sort keys %idle ], 'exactly the idle events are marked idle');
ok($seen{'Client/ClientWrite'} && $seen{'Timeout/SpinDelay'},
	'non-idle neighbours were made too');

# Info across eviction and reset: 150 new keys into a table of 100 (LWLock
# tranches that nobody named, which the server calls "extension").
$node->safe_psql('postgres', q{
BEGIN;
SELECT qzws_test_wait(x'01000000'::int + 1000 + id) FROM generate_series(1, 150) AS id;
COMMIT;
SELECT qzws_test_flush(false);
});
is($node->safe_psql('postgres',
		q{SELECT dealloc >= 1, (SELECT count(*) <= 100 FROM qz_wait_states) FROM qz_wait_states_info}),
	't|t', 'eviction passes are counted');
my $before = $node->safe_psql('postgres', 'SELECT stats_reset FROM qz_wait_states_info');
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
is($node->safe_psql('postgres',
		qq{SELECT dealloc, stats_reset > '$before' FROM qz_wait_states_info}),
	'0|t', 'a reset zeroes the count and moves the reset time');

# Readable by everybody; joins with pg_stat_statements on the query id.
$node->safe_psql('postgres',
	'SELECT pg_sleep(0.05); SELECT qzws_test_flush(false)');
is( $node->safe_psql(
		'postgres', q{
SELECT s.query, w.wait_event, w.calls >= 1
  FROM qz_wait_states w JOIN pg_stat_statements s USING (queryid)
 WHERE w.wait_event = 'PgSleep'}),
	'SELECT pg_sleep($1)|PgSleep|t',
	'the view joins with pg_stat_statements on the query id');
is( $node->safe_psql(
		'postgres', q{
SELECT count(*) FILTER (WHERE wait_event = 'PgSleep'),
       (SELECT count(*) FROM qz_wait_states_info)
  FROM qz_wait_states},
		extra_params => [ '-U', 'reader' ]),
	'1|1', 'an unprivileged role reads both views');

# Totals from a damaged file whose float sum overflows do not make the view
# fail: its share is computed in numeric.
$node->stop;
write_stats_file(
	$node->data_dir . '/' . QZWS_STAT_FILE,
	records => [
		map {
			stat_record(
				queryid => 9_000_000_000 + $_,
				wait_event_info => 0x09000002,
				calls => 1,
				total_time => 1.5e308,
				min_time => 1,
				max_time => 1,
				first_seen => 800_000_000_000_000,
				max_time_at => 800_000_000_000_000)
		} 1 .. 2
	]);
$node->start;
my ($ret, $shares, $err) = $node->psql('postgres',
	'SELECT count(*) FROM qz_wait_states WHERE queryid > 9000000000');
is("$ret|$shares", '0|2', 'the view reads totals whose sum overflows')
  or diag $err;

$node->stop;
done_testing();
