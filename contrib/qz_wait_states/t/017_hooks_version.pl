
# The wait-event hooks are found by name, and their version must match:
# on a server that announces another version of the hooks (a server built
# with another variant of the patch), the module times nothing and says
# why, as on a stock server.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('hooks_version');
$node->init;
# qzws_hooks_version, loaded first, adds 1000 to the server's version
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qzws_hooks_version, qz_wait_states'");
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');

my $timed = q{SELECT pg_sleep(0.05); SELECT pg_stat_force_next_flush();
	SELECT 1;
	SELECT count(*) FROM qz_wait_states_data() WHERE wait_event = 'PgSleep'};

like(
	slurp_file($node->logfile),
	qr/WARNING:  wait timing of qz_wait_states is off\n.*DETAIL:  The server's wait-event hooks are of version 1001, and qz_wait_states needs version 1\./,
	'the warning names both versions');
my @out = split /\n/, $node->safe_psql('postgres', $timed);
is($out[-1], '0', 'on a server of another version nothing is timed');

# The same server with the hooks' own version times waits.
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->restart;
@out = split /\n/, $node->safe_psql('postgres', $timed);
cmp_ok($out[-1], '>', 0, 'with the matching version the sleep is timed');
my @warnings = slurp_file($node->logfile) =~ /wait timing of qz_wait_states is off/g;
is(scalar @warnings, 1, 'and no warning came at the second start');

$node->stop;
done_testing();
