
# The checkpointer publishes its waits while a spread checkpoint is still
# writing, not only when it ends.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('spread_checkpoint');
$node->init(allows_streaming => 1);
# A long checkpoint_timeout makes a spread checkpoint nap after nearly every
# buffer it writes; the background writer leaves the dirty buffers alone.
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
checkpoint_timeout = '1h'
checkpoint_completion_target = 0.9
bgwriter_lru_maxpages = 0
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE TABLE dirty (i int) WITH (fillfactor = 10);
INSERT INTO dirty SELECT generate_series(1, 20000);
CHECKPOINT;
UPDATE dirty SET i = i + 1;
});
my $done_before = $node->safe_psql('postgres',
	'SELECT num_done FROM pg_stat_checkpointer');

# A non-immediate checkpoint, as a base backup's start requests one
my $backup = $node->background_psql('postgres');
$backup->query_safe('SET client_min_messages = warning');
$backup->query_until(qr/starting/,
	"\\echo starting\nSELECT pg_backup_start('spread', false);\n\\echo started\n");

ok( $node->poll_query_until(
		'postgres', q{
SELECT EXISTS (SELECT FROM qz_wait_states_data()
                WHERE backend_type = 'checkpointer' AND wait_event = 'CheckpointWriteDelay')}
	),
	"the checkpointer's naps between writes are published");
is( $node->safe_psql(
		'postgres', q{
SELECT num_done FROM pg_stat_checkpointer}),
	$done_before,
	'while the checkpoint is still running');
is( $node->safe_psql(
		'postgres', q{
SELECT wait_event FROM pg_stat_activity WHERE backend_type = 'checkpointer'}),
	'CheckpointWriteDelay',
	'and still writing');

# Finish it at full speed.
$node->safe_psql('postgres', 'CHECKPOINT');
$backup->query_until(qr/started/, '');
$backup->query_safe('SELECT pg_backup_stop()');
$backup->quit;
$node->stop;
done_testing();
