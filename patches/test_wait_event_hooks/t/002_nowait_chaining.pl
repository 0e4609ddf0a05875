# Copyright (c) 2025, PostgreSQL Global Development Group

# Two modules chaining the wait event hooks, and a flush hook that finds
# its lock taken: both modules see the same waits; when one of them is
# told not to wait, it reports its data pending, the other publishes, the
# backend goes on without waiting, and the server calls the flush hook
# again later, while the backend sits idle.

use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('main');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'test_wait_event_hooks, test_wait_event_hooks_chain'
});
$node->start;

# The second module's functions, from its own library
$node->safe_psql(
	'postgres', q{
CREATE EXTENSION test_wait_event_hooks;
CREATE FUNCTION chain_events(OUT pid int4, OUT backend_type text,
    OUT wait_event_type text, OUT wait_event text,
    OUT starts int8, OUT ends int8)
  RETURNS SETOF record
  AS 'test_wait_event_hooks_chain', 'test_wait_event_hooks_events'
  LANGUAGE C;
CREATE FUNCTION chain_processes(OUT pid int4, OUT backend_type text,
    OUT flushes int8, OUT waiting_flushes int8, OUT exit_flushes int8,
    OUT busy int8, OUT code_mismatches int8, OUT unpaired_ends int8,
    OUT restarts int8, OUT dropped int8)
  RETURNS SETOF record
  AS 'test_wait_event_hooks_chain', 'test_wait_event_hooks_processes'
  LANGUAGE C;
CREATE FUNCTION chain_hold_lock(ms int4) RETURNS void
  AS 'test_wait_event_hooks_chain', 'test_wait_event_hooks_hold_lock'
  LANGUAGE C;
});
my $ev = $node->safe_psql('postgres',
	"SELECT test_wait_event_hooks_new_event('TestWaitEventHooks')");

# The waits of a backend, as each module published them
sub counts
{
	my ($function, $pid) = @_;
	return $node->safe_psql(
		'postgres', qq{
SELECT coalesce(sum(starts), 0) || '/' || coalesce(sum(ends), 0)
  FROM $function() WHERE pid = $pid AND wait_event = 'TestWaitEventHooks'});
}

# Both modules see every wait
my $pid = (
	split /\n/,
	$node->safe_psql(
		'postgres', qq{
SELECT count(test_wait_event_hooks_wait($ev)) FROM generate_series(1, 5);
SELECT pg_stat_force_next_flush();
SELECT pg_backend_pid();
}))[-1];
is(counts('test_wait_event_hooks_events', $pid), '5/5', 'first module');
is(counts('chain_events', $pid), '5/5', 'second module');

# The second module's lock is taken for a while.
my $holder = $node->background_psql('postgres');
my $holder_pid = $holder->query_safe('SELECT pg_backend_pid()');
$holder->query_until(
	qr/holding/, q{
\echo holding
SELECT chain_hold_lock(8000);
});

# A backend whose waits last over a second, so that the flush after its
# statement is not put off; the flush must not wait for the lock.
my $session = $node->background_psql('postgres');
$pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_safe(
	"SELECT test_wait_event_hooks_wait($ev, 250) FROM generate_series(1, 5)");

ok( $node->poll_query_until(
		'postgres', qq{
SELECT sum(starts) FROM test_wait_event_hooks_events()
 WHERE pid = $pid AND wait_event = 'TestWaitEventHooks'},
		'5'),
	'the first module publishes while the second finds its lock taken');
is( $node->safe_psql(
		'postgres', qq{
SELECT state FROM pg_stat_activity WHERE pid = $holder_pid}),
	'active',
	'the lock is still held, so the backend did not wait for it');
is(counts('chain_events', $pid), '0/0',
	'the second module has not published yet');

# Still idle, the backend publishes into the second module once the lock
# is free: the pending data brings the flush hook back.
ok( $node->poll_query_until(
		'postgres', qq{
SELECT sum(starts) FROM chain_events()
 WHERE pid = $pid AND wait_event = 'TestWaitEventHooks'},
		'5'),
	'the second module publishes later, the backend idle meanwhile');
is( $node->safe_psql(
		'postgres', qq{
SELECT busy > 0 AND waiting_flushes = 0 FROM chain_processes() WHERE pid = $pid}),
	't',
	'the flush hook was told not to wait and found the lock taken');

$holder->quit;
$session->quit;
$node->stop;

done_testing();
