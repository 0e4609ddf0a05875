
# A promotion does not wait on the module: the startup process is told not
# to wait for the module's lock, also in its flush at exit, and tries once.
# While a session on the standby holds the lock, the standby is promoted
# with strace attached to its startup process, which must make no sleep
# before it exits; the waits it could not publish count as dropped.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $strace = `command -v strace 2>/dev/null`;
chomp $strace;
plan skip_all => 'strace is not installed' if $strace eq '';

my $primary = PostgreSQL::Test::Cluster->new('primary');
$primary->init(allows_streaming => 1);
$primary->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$primary->start;
$primary->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');
$primary->backup('backup');

my $standby = PostgreSQL::Test::Cluster->new('standby');
$standby->init_from_backup($primary, 'backup', has_streaming => 1);
$standby->start;
$primary->safe_psql('postgres',
	'CREATE TABLE t AS SELECT generate_series(1, 10000) AS i');
$primary->wait_for_catchup($standby, 'replay');

my $startup = $standby->safe_psql('postgres',
	"SELECT pid FROM pg_stat_activity WHERE backend_type = 'startup'");
my $trace = $PostgreSQL::Test::Utils::tmp_check . '/startup.strace';
my $tracer = IPC::Run::start(
	[
		$strace, '-qq', '-f', '-o', $trace, '-e',
		'trace=nanosleep,clock_nanosleep,select,pselect6,exit_group',
		'-p', $startup
	],
	'>', \my $strace_out, '2>', \my $strace_err);
# strace writes the file once it has attached
usleep(100_000) until -e $trace || !$tracer->pumpable;
plan skip_all => "strace cannot attach: $strace_err" unless -e $trace;

# the view takes the lock too: read it before the lock is held
my $mon = $standby->background_psql('postgres');
my $dropped_before =
  $mon->query_safe('SELECT dropped FROM qz_wait_states_info()');
my $holder = $standby->background_psql('postgres');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock(30);\n\\echo released\n");
usleep(10_000) until $mon->query_safe('SELECT qzws_test_flush(true)') eq 't';

$standby->promote;
$tracer->finish;

my @calls = split /\n/, slurp_file($trace);
ok((grep { /exit_group/ } @calls), 'the startup process exited');
is(join("\n", grep { /sleep|select/ } @calls),
	'', 'the startup process did not sleep before it exited');
# once the lock is free again
cmp_ok($mon->query_safe('SELECT dropped FROM qz_wait_states_info()'),
	'>', $dropped_before,
	'waits that exits could not publish count as dropped');

$holder->quit;
$mon->quit;
$standby->stop;
$primary->stop;
done_testing();
