
# An idle session publishes its waits through the server's idle-statistics
# timeout without waiting for the module's lock: when another session holds
# it, the idle session stays idle, not queued on the lock, and its waits
# arrive at a later timeout once the lock is free.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = PostgreSQL::Test::Cluster->new('idle_flush');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');
my $code =
  $node->safe_psql('postgres', "SELECT qzws_test_register_event('idle')");

# The lock stays held across many idle-statistics timeouts (the first a
# second after the session's statement, then one a second while its waits
# are pending) and past the ten seconds of the server's own statistics.
my $hold = 13;

# One monitoring session: sessions that end while the lock is held would
# wait for it in their exit flush and fill the connection slots.
my $mon = $node->background_psql('postgres');
my $holder = $node->background_psql('postgres');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock($hold);\n\\echo released\n");
usleep(10_000) until $mon->query_safe('SELECT qzws_test_flush(true)') eq 't';
my $held_at = time;

# The session's statement ends outside a transaction block; its flush
# cannot take the lock, so its waits stay pending while it is idle.
my $idle = $node->background_psql('postgres');
my $idle_pid = $idle->query_safe('SELECT pg_backend_pid()');
$idle->query_safe("SELECT qzws_test_wait($code, 3, 1)");
my $idle_at = time;

# Watch the session until shortly before the lock is released, past its
# first idle-statistics timeout.
my $activity = qq{SELECT state || '/' || coalesce(wait_event_type || ':' || wait_event, '')
  FROM pg_stat_activity WHERE pid = $idle_pid};
my %seen;
while (time < $held_at + $hold - 1)
{
	$seen{ $mon->query_safe($activity) }++;
	usleep(100_000);
}
ok(time > $idle_at + 10, 'the idle session passed its idle-statistics timeout');
is( join(', ', sort keys %seen),
	'idle/Client:ClientRead',
	'while the lock is held the idle session only waits for its client');

my $flushed = qq{SELECT calls FROM qz_wait_states_data()
  WHERE backend_type = 'client backend' AND wait_event = 'idle'};
is($mon->query_safe($flushed),
	'', 'the timeout that found the lock busy left them pending');

$holder->query_until(qr/released/, '');
ok($node->poll_query_until('postgres', "SELECT EXISTS ($flushed AND calls = 3)"),
	'its waits arrive after the lock is released');
is($mon->query_safe($activity),
	'idle/Client:ClientRead', 'the session never left its idle loop');

$idle->quit;
$holder->quit;
$mon->quit;
$node->stop;
done_testing();
