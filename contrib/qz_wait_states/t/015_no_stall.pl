
# One slow holder of the module's lock must not stop the server: while a
# session holds it for more than a minute, sessions still connect and end
# without lingering in their exit flush (their waits are counted as
# dropped), sessions refused at start-up do not keep slots, the superuser
# still connects, no server process ever queues on the lock, and reads of a
# table not in shared buffers, which the I/O workers serve, still complete,
# at the start of the hold and after a minute of it.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = PostgreSQL::Test::Cluster->new('no_stall');
$node->init;
# 10 slots, 3 of them reserved for superusers; the table below is larger
# than shared buffers, so that each scan reads it again through the I/O
# workers.
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
max_connections = 10
superuser_reserved_connections = 3
shared_buffers = 16MB
io_method = worker
autovacuum_naptime = 1s
});
$node->start;
$node->safe_psql(
	'postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE ROLE plain LOGIN;
CREATE TABLE big AS SELECT g, repeat('x', 500) AS pad FROM generate_series(1, 60000) g;
});
my $code =
  $node->safe_psql('postgres', "SELECT qzws_test_register_event('no stall')");
my $pages = $node->safe_psql('postgres',
	"SELECT pg_relation_size('big') / current_setting('block_size')::int");
cmp_ok($pages * 8192, '>', 16 * 1024 * 1024,
	'the table is larger than shared buffers');
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');

# While the lock is held, the test watches from new connections: a session
# that stays connected may, on this server, be let wait for the lock on its
# idle path once its waits have been pending for a minute.
my $hold = 80;
my $mon = $node->background_psql('postgres');
my $holder = $node->background_psql('postgres');
my $holder_pid = $holder->query_safe('SELECT pg_backend_pid()');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock($hold);\n\\echo released\n");
usleep(10_000) until $mon->query_safe('SELECT qzws_test_flush(true)') eq 't';
my $held_at = time;

# Whether the holder still holds the lock: it is in its call
my $still_held = qq{SELECT state = 'active' AND query LIKE '%qzws_test_hold_lock%'
  FROM pg_stat_activity WHERE pid = $holder_pid};

# Every server process (not a client's session) seen queued on the
# module's lock, by its backend type
my %queued;
sub watch
{
	my $out = $node->safe_psql('postgres',
		q{SELECT backend_type FROM pg_stat_activity
		   WHERE wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'
		     AND backend_type <> 'client backend'});
	$queued{$_}++ for grep { $_ ne '' } split /\n/, $out;
	return;
}

# A scan of the table from a new connection, which ends afterwards
sub scan
{
	my ($when) = @_;
	my ($ret, $out, $err) = $node->psql('postgres', 'SELECT count(*) FROM big',
		timeout => 3 * $hold);
	is($out, '60000', "the scan $when completes");
	is($node->safe_psql('postgres', $still_held),
		't', "... while the lock is still held");
	return;
}

scan('at the start of the hold');

#
# Sessions refused at start-up end at once: with the plain role's slots
# all taken, each further connection of it is refused, and the superuser
# still finds its reserved slots free.
#
# Of the 7 slots left to the plain role, the monitor and the holder take 2.
my @plain = map {
	$node->background_psql('postgres', extra_params => [ '-U', 'plain' ])
} 1 .. 5;
my $refused = 0;
foreach (1 .. 5)
{
	my ($ret, $out, $err) =
	  $node->psql('postgres', 'SELECT 1', extra_params => [ '-U', 'plain' ]);
	$refused++ if $err =~ /remaining connection slots are reserved/;
	watch();
}
is($refused, 5, 'further sessions of the plain role are refused');
is($node->safe_psql('postgres', 'SELECT 1'),
	'1', 'the superuser still connects');
$_->query_safe("SELECT qzws_test_wait($code, 3)") for @plain;
$_->quit for @plain;

# Whether every session of the plain role has ended, polled for 30 s
my $plain_gone = sub {
	foreach (1 .. 300)
	{
		return 1
		  if $node->safe_psql('postgres',
			"SELECT count(*) = 0 FROM pg_stat_activity WHERE usename = 'plain'") eq 't';
		usleep(100_000);
	}
	return 0;
};
ok($plain_gone->(), 'the sessions that filled the slots end');

#
# More short sessions than there are slots connect, wait and end, one after
# another: none is refused and none lingers (each has ended before the
# next starts).
#
my $n_short = 20;
my ($ok, $ended) = (0, 0);
foreach (1 .. $n_short)
{
	my ($ret, $out, $err) = $node->psql('postgres',
		"SELECT qzws_test_wait($code, 3)",
		extra_params => [ '-U', 'plain' ]);
	$ok++ if $ret == 0;
	note $err if $ret != 0;
	$ended++ if $plain_gone->();
	watch();
}
is($ok, $n_short, "$n_short short sessions of the plain role all connect");
is($ended, $n_short, 'none of them lingers');
is($node->safe_psql('postgres', $still_held),
	't', '... while the lock is still held');

#
# A minute into the hold, the server's own processes still do not queue on
# the lock, and the I/O workers still serve reads.
#
while (time < $held_at + 65)
{
	watch();
	usleep(200_000);
}
scan('after a minute of the hold');
my $until = time + 3;
while (time < $until)
{
	watch();
	usleep(200_000);
}
is($node->safe_psql('postgres', $still_held),
	't', 'the lock was held throughout');
is(join(', ', map { "$_ ($queued{$_} times)" } sort keys %queued),
	'', 'no server process ever queued on the lock');

#
# Once the lock is free, the waits of the sessions that ended meanwhile are
# counted as dropped, and those of a session that ends now are merged.
#
$holder->query_until(qr/released/, '');
my $merged = qq{SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data()
  WHERE wait_event = 'no stall'};
my $dropped = 'SELECT dropped FROM qz_wait_states_info';
my $made = 3 * (@plain + $n_short);
my ($calls, $drops) =
  ($mon->query_safe($merged), $mon->query_safe($dropped));
is($calls, 0, 'none of the waits made during the hold were merged');
cmp_ok($drops, '>=', $made,
	"the $made waits made are among the $drops counted as dropped");

$node->safe_psql('postgres', "SELECT qzws_test_wait($code, 3)",
	extra_params => [ '-U', 'plain' ]);
ok($node->poll_query_until('postgres', "SELECT ($merged) = 3"),
	'a session that ends with the lock free has its waits merged');
is($mon->query_safe($dropped), $drops, 'and none dropped');

$mon->query_safe('SELECT qz_wait_states_reset()');
is($mon->query_safe($dropped), '0', 'the reset clears the dropped count');

$mon->quit;
$holder->quit;
$node->stop;
done_testing();
