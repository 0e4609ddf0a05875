# Copyright (c) 2025, PostgreSQL Global Development Group

# The wait event hooks in every long-lived kind of process, on a primary and
# on a streaming standby that synchronizes slots: each kind reports its
# waits with the codes of its own wait events, starts and ends in pairs,
# and calls the flush hook while it runs and when it exits.

use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $primary = PostgreSQL::Test::Cluster->new('primary');
$primary->init(allows_streaming => 'logical', has_archiving => 1);
$primary->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'test_wait_event_hooks'
test_wait_event_hooks.log_exit_flushes = on
summarize_wal = on
io_method = worker
autovacuum_naptime = 1s
});
$primary->start;
$primary->safe_psql(
	'postgres', q{
CREATE EXTENSION test_wait_event_hooks;
SELECT pg_create_physical_replication_slot('standby');
SELECT pg_create_logical_replication_slot('synced', 'pgoutput', false, false, true);
});
$primary->backup('backup');

my $standby = PostgreSQL::Test::Cluster->new('standby');
$standby->init_from_backup($primary, 'backup', has_streaming => 1);
my $connstr = $primary->connstr;
$standby->append_conf(
	'postgresql.conf', qq{
primary_slot_name = 'standby'
primary_conninfo = '$connstr dbname=postgres'
hot_standby_feedback = on
sync_replication_slots = on
});
$standby->start;

# Work for the archiver, the autovacuum workers and the walsender
$primary->safe_psql(
	'postgres', q{
CREATE TABLE t AS SELECT g AS a FROM generate_series(1, 10000) g;
DELETE FROM t WHERE a % 2 = 0;
SELECT pg_switch_wal();
});
$primary->wait_for_replay_catchup($standby);

# Each kind of process with the main wait event it reports: every kind
# calls the flush hook while it runs, and has waited on its own event.
# Some kinds sleep for minutes and flush before they sleep: a reload wakes
# them, and their next flush publishes the wait.
my %kinds = (
	primary => {
		'archiver' => 'ArchiverMain',
		'autovacuum launcher' => 'AutovacuumMain',
		'autovacuum worker' => undef,
		# the logical replication launcher
		'background worker' => 'LogicalLauncherMain',
		'background writer' => 'BgwriterMain',
		'checkpointer' => 'CheckpointerMain',
		'client backend' => 'ClientRead',
		'io worker' => 'IoWorkerMain',
		'walsender' => 'WalSenderMain',
		'walsummarizer' => 'WalSummarizerWal',
		'walwriter' => 'WalWriterMain',
	},
	standby => {
		'background writer' => 'BgwriterMain',
		'checkpointer' => 'CheckpointerMain',
		'client backend' => 'ClientRead',
		'io worker' => 'IoWorkerMain',
		'slotsync worker' => 'ReplicationSlotsyncMain',
		'startup' => 'RecoveryWalStream',
		'walreceiver' => 'WalReceiverMain',
		'walsummarizer' => 'WalSummarizerWal',
	});

foreach my $node ($primary, $standby)
{
	my $name = $node->name;
	my $expected = join(',', sort keys %{ $kinds{$name} });

	ok( $node->poll_query_until(
			'postgres', q{
SELECT string_agg(DISTINCT backend_type, ',' ORDER BY backend_type)
  FROM test_wait_event_hooks_processes()
 WHERE flushes + waiting_flushes > 0},
			$expected),
		"$name: every kind of process flushes while it runs");

	foreach my $kind (sort keys %{ $kinds{$name} })
	{
		my $event = $kinds{$name}{$kind};
		next unless defined $event;
		ok( $node->poll_query_until(
				'postgres', qq{
SELECT pg_reload_conf() AND EXISTS (
  SELECT FROM test_wait_event_hooks_events()
   WHERE backend_type = '$kind' AND wait_event = '$event' AND ends > 0)}),
			"$name: $kind waited on $event");
	}

	# Every start was ended or replaced, except one in progress at a
	# process's last flush; the hooks saw the code the server reports.
	is( $node->safe_psql(
			'postgres', q{
SELECT count(*) FROM test_wait_event_hooks_processes() p
  LEFT JOIN (SELECT pid, sum(starts) AS starts, sum(ends) AS ends
               FROM test_wait_event_hooks_events() GROUP BY pid) e USING (pid)
 WHERE p.pid <> 0
   AND (p.code_mismatches <> 0
        OR coalesce(e.starts - e.ends - p.restarts, 0) NOT BETWEEN 0 AND 1)}),
		'0',
		"$name: starts and ends pair up, with the reported codes");

	is( $node->safe_psql(
			'postgres', q{
SELECT count(*) FROM test_wait_event_hooks_processes() WHERE pid = 0}),
		'0',
		"$name: the test module's tables held every count");
}

# Recovery must not wait for an extension's lock
is( $standby->safe_psql(
		'postgres', q{
SELECT sum(waiting_flushes) FROM test_wait_event_hooks_processes()
 WHERE backend_type = 'startup'}),
	'0',
	'the startup process never lets the flush hook wait');

# Every kind flushes once more when it exits, and may wait then.
$standby->stop;
$primary->stop;
foreach my $node ($primary, $standby)
{
	my $name = $node->name;
	my %exits;
	foreach my $line (split /\n/, slurp_file($node->logfile))
	{
		$exits{$1}{$2} = 1
		  if $line =~
		  /test_wait_event_hooks: exit flush in (.+) with nowait = (\w+)/;
	}
	foreach my $kind (sort keys %{ $kinds{$name} })
	{
		is( join(',', sort keys %{ $exits{$kind} // {} }),
			'false', "$name: $kind flushes at exit, waiting for the lock");
	}
}

done_testing();
