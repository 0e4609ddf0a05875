
# A standby's replay never waits for the module's lock: while a session on
# the standby holds it, the startup process replays WAL, running-xacts
# records included (on which the server reports the startup process's
# statistics), and its waits are published once the lock is free.  They are
# published also while it replays other records, and when it waits for WAL.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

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
$primary->wait_for_catchup($standby, 'replay');

# Sessions that end while the lock is held wait for it in their exit flush:
# one monitoring session does all the asking on the standby.
my $hold = 10;
my $mon = $standby->background_psql('postgres');
my $holder = $standby->background_psql('postgres');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock($hold);\n\\echo released\n");
usleep(10_000) until $mon->query_safe('SELECT qzws_test_flush(true)') eq 't';
my $held_at = time;

$primary->safe_psql('postgres', q{
CREATE TABLE replayed AS SELECT generate_series(1, 100000) AS i;
SELECT pg_log_standby_snapshot();
INSERT INTO replayed SELECT generate_series(1, 100000);
SELECT pg_log_standby_snapshot();
});
my $lsn = $primary->safe_psql('postgres', 'SELECT pg_current_wal_flush_lsn()');

my %startup;
my $replayed;
while (time < $held_at + $hold - 2)
{
	$startup{ $mon->query_safe(q{
SELECT coalesce(wait_event_type || ':' || wait_event, 'running')
  FROM pg_stat_activity WHERE backend_type = 'startup'}) }++;
	$replayed = $mon->query_safe("SELECT pg_last_wal_replay_lsn() >= '$lsn'");
	last if $replayed eq 't';
	usleep(50_000);
}
is($replayed, 't', 'the standby replays while the lock is held');
ok(!exists $startup{'LWLock:qz_wait_states'},
	'the startup process never waits for the lock');

$holder->query_until(qr/released/, '');
ok( $standby->poll_query_until(
		'postgres', q{
SELECT EXISTS (SELECT FROM qz_wait_states_data() WHERE backend_type = 'startup')}
	),
	"the startup process's waits are published after the lock is released");

# After a reset on the standby, the startup process's waits come back
# while it replays WAL with no running-xacts record in it; a round that
# the background writer's own running-xacts record overlaps is repeated.
my $waldump = sub {
	my ($from, $to) = @_;
	my ($stdout, $stderr);
	IPC::Run::run [
		'pg_waldump', '--path' => $primary->data_dir . '/pg_wal',
		'--start' => $from, '--end' => $to, '--rmgr' => 'Standby'
	  ],
	  '>' => \$stdout, '2>' => \$stderr;
	return $stdout;
};
my $published;
my $rounds = 0;
while ($rounds++ < 3)
{
	# everything before the window is replayed before the reset
	my $from = $primary->safe_psql('postgres', 'SELECT pg_current_wal_insert_lsn()');
	$primary->wait_for_catchup($standby, 'replay');
	$mon->query_safe('SELECT qz_wait_states_reset()');
	$primary->safe_psql('postgres',
		'INSERT INTO replayed SELECT generate_series(1, 10000)');
	my $deadline = time + 30;
	$published = 'f';
	while (time < $deadline)
	{
		$published = $mon->query_safe(q{
SELECT EXISTS (SELECT FROM qz_wait_states_data() WHERE backend_type = 'startup')});
		last if $published eq 't';
		usleep(100_000);
	}
	my $to = $primary->safe_psql('postgres', 'SELECT pg_current_wal_insert_lsn()');
	last unless $waldump->($from, $to) =~ /RUNNING_XACTS/;
	note "round $rounds had a running-xacts record";
	$published = 'f';
}
is($published, 't',
	"the startup process's waits are published while it replays other records");

$mon->quit;
$holder->quit;
$standby->stop;
$primary->stop;
done_testing();
