# A real workload: pgbench with many clients on a primary that streams to a
# standby, read-only pgbench on the standby.  Both logs stay clean; the
# statistics hold the waits such a workload makes, with durations that fit
# in the time it ran; the standby's startup process and WAL receiver show
# in the standby's own statistics while it replays, and the standby's
# statistics survive its own clean restart.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Time::HiRes qw(time usleep);

my $clients = by_form(32, 64);
my $secs = by_form(15, 120);
my $scale = by_form(2, 10);

my $primary = new_node('primary', init => { allows_streaming => 1 });
$primary->start;
$primary->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');
$primary->command_ok([ 'pgbench', '-i', '-q', '-s', $scale, $primary->connstr('postgres') ],
	'pgbench tables');
$primary->backup('base');

my $standby = PostgreSQL::Test::Cluster->new('standby');
$standby->init_from_backup($primary, 'base', has_streaming => 1);
# reads on the standby wait for replay rather than being cancelled
$standby->append_conf('postgresql.conf', qq(
hot_standby_feedback = on
max_standby_streaming_delay = -1
));
$standby->start;
$primary->wait_for_replay_catchup($standby);

$primary->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
$standby->safe_psql('postgres', 'SELECT qz_wait_states_reset()');

my $started = time();
my $rw = start_pgbench($primary, undef, '-b', 'tpcb-like', '-c', $clients, '-j', 4,
	'-T', $secs, '-P', 5);
my $ro = start_pgbench($standby, undef, '-b', 'select-only', '-c', 8, '-j', 2,
	'-T', $secs);

# While it replays, the standby's own table gets its startup process's and
# WAL receiver's waits.  The startup process publishes them when it replays
# a running-transactions record, which the primary logs every 15 s or on
# request.
my %seen;
my %standby_pids;
while (running($rw) && keys %seen < 2)
{
	$standby_pids{$_} = 1 for split /\n/, $standby->safe_psql('postgres',
		q{SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()});
	$primary->safe_psql('postgres', 'SELECT pg_log_standby_snapshot()');
	for (split /\n/, $standby->safe_psql('postgres', q{
		SELECT DISTINCT backend_type FROM qz_wait_states_data()
		 WHERE backend_type IN ('startup', 'walreceiver') AND calls > 0}))
	{
		$seen{$_} //= sprintf('%.0f', time() - $started);
	}
	usleep(500_000);
}
my $still_replaying = running($rw);
my $load_ok = finish_pgbench($rw) & finish_pgbench($ro);
my $elapsed_ms = (time() - $started) * 1000;
my ($tps) = $rw->{out} =~ /tps = ([\d.]+)/;

record('workload', "pgbench tpcb-like, $clients clients, scale $scale, ${secs} s, plus select-only on the standby",
	sprintf('%.0f tps on the primary', $tps // 0), $load_ok);
record('workload', 'standby: startup and walreceiver waits appear while it replays',
	join(', ', map { "$_ after $seen{$_} s" } sort keys %seen) || 'none',
	$still_replaying && defined $seen{startup} && defined $seen{walreceiver});

# The classes of waits that this workload makes, per kind of process.
my %classes = map { $_ => 1 } split /\n/, $primary->safe_psql('postgres', q{
	SELECT DISTINCT backend_type || ':' || wait_event_type FROM qz_wait_states_data()});
my @want = ('client backend:Client', 'client backend:Lock', 'client backend:LWLock',
	'client backend:IO', 'walsender:Activity', 'walwriter:Activity',
	'checkpointer:Activity', 'background writer:Activity');
my @missing = grep { !$classes{$_} } @want;
record('workload', 'primary statistics show client reads, lock, LWLock, IO and background waits',
	scalar(keys %classes) . ' process/class pairs; missing: ' . (join(', ', @missing) || 'none'),
	!@missing);

# Plausible durations: every row consistent and no wait longer than the
# run; what client backends waited in all fits in their number times the
# run's length (waits do not overlap within a process).
my $consistent = row_consistent();
my ($rows, $bad, $too_long, $client_total, $lock_mean) = split /\|/,
  $primary->safe_psql('postgres', qq{
	SELECT count(*), count(*) FILTER (WHERE NOT $consistent),
		   count(*) FILTER (WHERE max_time > $elapsed_ms),
		   sum(total_time) FILTER (WHERE backend_type = 'client backend'),
		   sum(total_time) FILTER (WHERE wait_event_type = 'Lock')
			 / sum(calls) FILTER (WHERE wait_event_type = 'Lock')
	  FROM qz_wait_states_data()});
my $client_bound = ($clients + 8) * $elapsed_ms;
record('workload', 'durations plausible: rows consistent, none beyond the run, client time within clients x run',
	sprintf('%d rows, %d inconsistent, %d too long, client waits %.0f s of %.0f s, mean lock wait %.3f ms',
		$rows, $bad, $too_long, $client_total / 1000, $client_bound / 1000, $lock_mean),
	$rows > 0 && !$bad && !$too_long && $client_total <= $client_bound && $lock_mean > 0);

my @trouble = (log_trouble($primary, 0), log_trouble($standby, 0));
record('workload', 'primary and standby logs free of assertions, crashes and errors',
	scalar(@trouble) . ' bad lines', !@trouble);
diag(join("\n", @trouble)) if @trouble;

# The standby's statistics survive its own clean restart.  Compared are
# the rows of the readers' statement and of waits made for this, once those
# sessions have ended; rows of the startup process and of other background
# processes go on changing.  Waits on the module's own lock, a tranche of an
# extension, whose number a restart may give to another, are not saved.
$primary->wait_for_replay_catchup($standby);
my $syn_sql = 'SELECT pg_backend_pid(), qzws_test_wait(' . ipc_code(7) . ', 777)';
my ($syn_pid) = split /\|/, $standby->safe_psql('postgres', $syn_sql);
my $ended = wait_pids_gone([ keys %standby_pids, $syn_pid ], 60);
my @qids;
for my $sql ($syn_sql, 'SELECT abalance FROM pgbench_accounts WHERE aid = 1')
{
	my $plan = $standby->safe_psql('postgres', "EXPLAIN (VERBOSE, COSTS OFF) $sql");
	push @qids, $plan =~ /Query Identifier: (-?\d+)/;
}
my $frozen = qq{
	SELECT backend_type, queryid, wait_event_type, wait_event, calls, total_time,
		   min_time, max_time, first_seen, max_time_at
	  FROM qz_wait_states_data()
	 WHERE queryid IN (@{[ join(', ', @qids) ]})
	   AND NOT (wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states')
	 ORDER BY 1, 2, 3, 4};
my $before = $standby->safe_psql('postgres', $frozen);
$standby->restart;
my $after = $standby->safe_psql('postgres', $frozen);
my $nrows = () = $before =~ /^/mg;
record('workload', 'standby clean restart: its statistics read back equal',
	"$nrows rows of its readers and of 777 waits made there, compared in full",
	$ended && @qids == 2 && $before =~ /\|777\|/ && $before eq $after);

$standby->stop;
$primary->stop;
done_testing();
