
# Waits of server processes other than client backends reach the shared
# table under their own backend type while they run: the auxiliary
# processes, which flush from their main loops, the autovacuum launcher and
# workers, the logical replication launcher (a background worker, as all
# of them); and the startup process, which flushes as it exits.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('processes');
$node->init(allows_streaming => 1);
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
autovacuum_naptime = 1
archive_mode = on
archive_command = 'true'
summarize_wal = on
});
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE TABLE churn (i int);');

# Backend type and a wait that process makes; an event of undef stands for
# any.  The main loops wait on their own Activity events between rounds.
my @cases = (
	[ 'checkpointer', 'Activity', 'CheckpointerMain' ],
	[ 'checkpointer', 'IO', 'ControlFileSyncUpdate' ],
	[ 'background writer', 'Activity', 'BgwriterMain' ],
	[ 'walwriter', 'Activity', 'WalWriterMain' ],
	[ 'io worker', 'Activity', 'IoWorkerMain' ],
	[ 'autovacuum launcher', 'Activity', 'AutovacuumMain' ],
	[ 'autovacuum worker', undef, undef ],
	[ 'background worker', 'Activity', 'LogicalLauncherMain' ],
	[ 'archiver', 'Activity', 'ArchiverMain' ],
	[ 'walsummarizer', 'Activity', 'WalSummarizerWal' ],
	[ 'startup', undef, undef ]);

my $cases_sql = join(
	",\n",
	map {
		my ($type, $class, $event) = @$_;
		"('$type', "
		  . (defined $class ? "'$class', '$event'" : 'NULL, NULL') . ')'
	} @cases);

# The cases with no row yet
my $missing_sql = qq{
SELECT string_agg(concat_ws('/', c.backend_type, c.wait_event_type, c.wait_event), ', ')
  FROM (VALUES $cases_sql) c(backend_type, wait_event_type, wait_event)
 WHERE NOT EXISTS (SELECT FROM qz_wait_states_data() d
                    WHERE d.backend_type = c.backend_type
                      AND d.wait_event_type = coalesce(c.wait_event_type, d.wait_event_type)
                      AND d.wait_event = coalesce(c.wait_event, d.wait_event))
};

# Keep the processes busy: checkpoints, buffers to allocate, WAL to write
# and segments to archive, and dead rows for autovacuum, until every case
# has a row (bounded).  A reload now and then wakes the processes that
# otherwise sleep for minutes, such as the logical replication launcher (not
# at every round: it also reschedules the autovacuum launcher's work).
my $missing;
foreach my $round (1 .. 240)
{
	$missing = $node->safe_psql('postgres', $missing_sql);
	last if $missing eq '';
	$node->safe_psql('postgres',
		'CHECKPOINT; INSERT INTO churn SELECT generate_series(1, 1000); DELETE FROM churn; '
		  . "SELECT pg_switch_wal(); SELECT pg_reload_conf() WHERE $round % 20 = 1;");
	usleep(250_000);
}
is($missing, '', 'every process kind has its waits in the shared table');

# One wait event under one query id stays apart per backend type.
is( $node->safe_psql(
		'postgres', q{
SELECT array_agg(backend_type) @> ARRAY['checkpointer', 'startup']
  FROM qz_wait_states_data()
 WHERE queryid = 0 AND wait_event = 'ControlFileSyncUpdate'}),
	't',
	'the same wait of two backend types makes two rows');

$node->stop;
done_testing();
