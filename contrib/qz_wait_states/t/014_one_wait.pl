
# One wait is one wait: a wait that the server enters again at once for the
# same reason, after a wake-up that was not its condition, is counted once,
# with its whole duration.  The wake-ups come from timers disabled in time
# whose alarm still fires (the deadlock timer of an earlier short lock wait,
# statement_timeout), from the deadlock check of a long lock wait, and from
# the flush that the module requests during a statement.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('one_wait');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'\ndeadlock_timeout = 1s");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE TABLE t (id int); INSERT INTO t VALUES (1);'
);

# calls, shortest and longest wait in ms (rounded), of client backends
sub waits
{
	my ($type, $event) = @_;
	return $node->safe_psql(
		'postgres', qq{
	SELECT coalesce(sum(calls), 0) || '|' || coalesce(round(min(min_time)), 0)
	       || '|' || coalesce(round(max(max_time)), 0)
	  FROM qz_wait_states_data()
	 WHERE backend_type = 'client backend'
	   AND wait_event_type = '$type' AND wait_event = '$event'});
}

# Each sleep and its histogram: one wait per sleep, in one bucket.
sub check_sleeps
{
	my ($n, $name) = @_;
	my ($calls, $min, $max) = split /\|/, waits('Timeout', 'PgSleep');
	note "$name: $calls sleeps, from $min to $max ms";
	is($calls, $n, "$name: one wait per sleep");
	cmp_ok($min, '>=', 1190, "$name: no sleep is cut into pieces");
	cmp_ok($max, '<', 2400, "$name: no two sleeps are joined");
	is( $node->safe_psql(
			'postgres', q{
	SELECT sum(h.calls) FROM qz_wait_states_histogram() h
	 WHERE h.backend_type = 'client backend' AND h.wait_event = 'PgSleep'}),
		$n,
		"$name: one histogram count per sleep");
}

my $script = "BEGIN; SELECT id FROM t FOR UPDATE; SELECT pg_sleep(1.2); COMMIT;\n";

# Six sleeps of a session that holds the row meanwhile, while two other
# sessions queue for it, taking it and letting it go at once, until the
# sleeping session is done.  Between its sleeps the sleeping session waits
# briefly for the row too, and the alarm of that short wait's deadlock timer
# used to wake its next sleep; the other two wait for the row longer than
# deadlock_timeout (half a second here), and the deadlock check used to cut
# their waits in two.
$node->safe_psql('postgres', 'CREATE TABLE done (i int)');
my @others;
for my $i (1 .. 2)
{
	my $h = $node->background_psql('postgres');
	$h->query_until(
		qr/started/, q{\echo started
SET deadlock_timeout = '500ms';
DO $$
BEGIN
	WHILE NOT EXISTS (SELECT FROM done) LOOP
		PERFORM id FROM t FOR UPDATE;
		COMMIT;
	END LOOP;
END
$$;
\echo done
});
	push @others, $h;
}
$node->safe_psql('postgres', "SET deadlock_timeout = '500ms';\n" . ($script x 6));
$node->safe_psql('postgres', 'INSERT INTO done VALUES (1)');
$_->query_until(qr/done/, '') for @others;
$_->quit for @others;
# the sessions' exit flushes publish what was left
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'"
);
check_sleeps(6, 'sleeps with sessions queueing for the row');
my ($lock_calls, $lock_min, $lock_max) = split /\|/, waits('Lock', 'transactionid');
note "row lock waits: $lock_calls, from $lock_min to $lock_max ms";
cmp_ok($lock_max, '>', 900,
	'a queued session waited past deadlock_timeout in one wait');
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');

# statement_timeout is disabled after each statement, but its timer's
# alarm still came 0.3 s before each sleep's end.
$node->safe_psql('postgres',
	"SET statement_timeout = '1500ms';\n"
	  . ("BEGIN; SELECT pg_sleep(1.2); COMMIT;\n" x 6));
check_sleeps(6, 'sleeps under statement_timeout');
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');

# A row lock held for 3 s with deadlock_timeout = 1s: the deadlock check
# wakes the waiter after a second, which waits on.
my $holder = $node->background_psql('postgres');
$holder->query_safe('BEGIN; SELECT id FROM t FOR UPDATE');
my $waiter = $node->background_psql('postgres');
$waiter->query_until(qr/waiting/, "\\echo waiting\nSELECT id FROM t FOR UPDATE;\n");
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE wait_event = 'transactionid'");
sleep 3;
$holder->query_safe('COMMIT');
$holder->quit;
$waiter->quit;
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'"
);
my ($calls, $min, $max) = split /\|/, waits('Lock', 'transactionid');
note "row lock wait of 3 s: $calls, from $min to $max ms";
is($calls, 1, 'a 3 s row-lock wait is one wait');
cmp_ok($min, '>=', 2900, 'with its whole duration');

# A sleep cut short by an error, then a second sleep on the same event: an
# error leaves the mark of a wait that goes on, which must not join the
# two.
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
$node->safe_psql(
	'postgres', q{
SET statement_timeout = '1s';
DO $$
BEGIN
	BEGIN
		PERFORM pg_sleep(5);
	EXCEPTION WHEN query_canceled THEN
		NULL;
	END;
	PERFORM pg_sleep(0.3);
END
$$;});
($calls, $min, $max) = split /\|/, waits('Timeout', 'PgSleep');
is("$calls|" . ($min >= 290 && $min < 900 ? 'short' : $min)
	  . '|' . ($max >= 990 && $max < 2000 ? 'cut' : $max),
	'2|short|cut', 'a sleep ended by an error is not joined to the next');

$node->stop;
done_testing();
