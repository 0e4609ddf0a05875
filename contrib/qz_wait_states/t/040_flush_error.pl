
# A flush that fails while it holds the module's lock, raised where the
# server itself calls the flush: a client backend's idle path, outside any
# transaction, where error recovery releases no LWLocks.  The lock must be
# free afterwards, the failing session must go on working, and its waits
# must stay pending for a later flush.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('flush_error');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test; '
	  . 'CREATE EXTENSION injection_points;');

my $code = $node->safe_psql('postgres',
	"SELECT qzws_test_register_event('idle flush')");

# Poll a query until it returns the expected value, for at most 30 s
sub poll
{
	my ($sql, $expected) = @_;
	my $got;
	foreach (1 .. 300)
	{
		$got = $node->safe_psql('postgres', $sql);
		return $got if $got eq $expected;
		usleep(100_000);
	}
	return $got;
}

# The session arms the error for itself, waits, and lets more than the
# server's minimum interval between flushes pass, so that the flush at its
# return to idle is not skipped.
my $offset = -s $node->logfile;
my $session = $node->background_psql('postgres', on_error_stop => 0);
$session->query(
	qq{SELECT injection_points_set_local();
	SELECT injection_points_attach('qz-wait-states-flush', 'error');
	SELECT qzws_test_wait($code, 333);
	SELECT pg_sleep(1.5);});
$node->wait_for_log(
	qr/error triggered for injection point qz-wait-states-flush/, $offset);

# A flush that must not wait finds the lock free (true would mean busy).
is(poll('SELECT qzws_test_flush(true)', 'f'),
	'f', 'the lock is free after the flush failed on the idle path');
is( $node->safe_psql('postgres',
		"SELECT count(*) FROM qz_wait_states_data() WHERE wait_event = 'idle flush'"),
	'0',
	'readers are not blocked, and nothing of the failed flush was merged');

# The failing session still works, its waits are still its own, and once
# the fault is gone they reach the shared table.
$session->{stderr} = '';
is( $session->query_safe(
		"SELECT calls FROM qz_wait_states_backend_data() WHERE wait_event = 'idle flush'"
	),
	'333',
	'the failed flush left the waits pending in the session');
$session->query_safe(
	q{SELECT injection_points_detach('qz-wait-states-flush');
	SELECT pg_sleep(1.5);});
is( poll(
		"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event = 'idle flush'",
		'333'),
	'333',
	'a later flush of the session merges them');
$session->quit;

# Every process still gets through its flushes: a clean stop does not hang.
$node->stop;
pass('the server stopped cleanly');

done_testing();
