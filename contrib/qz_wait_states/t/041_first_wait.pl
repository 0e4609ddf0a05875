
# The first wait of a process can come anywhere the server reports one:
# inside a critical section, or inside LWLockAcquire after the process has
# queued itself, where nothing may raise an error.  The process's table is
# therefore made when the library is loaded, and such a first wait is
# counted like any other.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('first_wait');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');

# Timeout/RecoveryApplyDelay: no process of a primary waits on it by itself
my $code = 0x09000000 + 3;

# The worker publishes at exit, waiting for the lock if it must.
$node->safe_psql('postgres',
	"SELECT qzws_test_first_wait_in_crit_section($code)");
is( $node->safe_psql(
		'postgres', q{
SELECT calls FROM qz_wait_states_data()
 WHERE backend_type = 'background worker' AND wait_event = 'RecoveryApplyDelay'}
	),
	'1',
	'a process whose first wait comes inside a critical section counts it');

$node->stop;
done_testing();
