
# Hook chaining: with the test module preloaded before qz_wait_states, the
# test module's hooks keep being called, with the arguments qz_wait_states
# got, in the documented order: the previous start hook before the wait's
# clock starts, the previous end hook after its clock stops, the previous
# flush hook first, whatever qz_wait_states then does; and in processes
# without a PGPROC too, where qz_wait_states records nothing.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('chaining');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qzws_test,qz_wait_states'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');

my $session = $node->background_psql('postgres');

# Run one statement in the session and return its single row's columns.
sub row
{
	my ($sql) = @_;
	return split /\|/, $session->query_safe($sql), -1;
}

is( $session->query_safe(
		q{SELECT concat_ws(',', shmem_request, shmem_startup, wait_start,
                          wait_end, wait_flush) FROM qzws_test_hooks()}),
	'other,other,other,other,other',
	'qz_wait_states holds all five hooks');

my ($code) = row("SELECT qzws_test_register_event('chained')");
my ($delay_code) = row("SELECT qzws_test_register_event('delayed')");
my ($flush_code) = row("SELECT qzws_test_register_event('flushed')");

# Inside a transaction block nothing is flushed between statements.  Each
# case runs in one statement, whose target list is evaluated in order,
# between two readings of the test module's counts and of the waits that
# qz_wait_states holds for this process.
$session->query_safe('BEGIN');
# load the functions, so that no catalog read waits inside a case
row("SELECT qzws_test_wait($code, 0), qzws_test_start(0), qzws_test_end(), "
	  . "(qzws_test_hook_calls()).start_calls, "
	  . "(SELECT count(*) FROM qz_wait_states_backend_data())");

my @cases = (
	{
		name => 'seven waits',
		calls => "qzws_test_wait($code, 7)",
		starts => 7,
		ends => 7,
		last_arg => $code,
		recorded => 7
	},
	{
		name => 'a start with code 0 and two ends',
		calls => 'qzws_test_start(0), qzws_test_end(), qzws_test_end()',
		starts => 1,
		ends => 2,
		last_arg => 0,
		recorded => 0
	});

my $reading =
  "(qzws_test_hook_calls()).start_calls, (qzws_test_hook_calls()).end_calls, "
  . "(SELECT coalesce(sum(calls), 0) FROM qz_wait_states_backend_data())";
foreach my $case (@cases)
{
	my @r = row(
		"SELECT $reading, $case->{calls}, $reading, (qzws_test_hook_calls()).last_start_arg"
	);
	my ($s0, $e0, $m0) = @r[ 0 .. 2 ];
	my ($s1, $e1, $m1, $arg) = @r[ -4 .. -1 ];
	is( join(',', $s1 - $s0, $e1 - $e0, $arg, $m1 - $m0),
		join(',',
			$case->{starts}, $case->{ends},
			$case->{last_arg}, $case->{recorded}),
		"$case->{name}: starts, ends and last code seen by the test module, waits recorded"
	);
}
is( $session->query_safe(
		"SELECT calls FROM qz_wait_states_backend_data() WHERE wait_event = 'chained'"
	),
	'7',
	'the waits are recorded under the code the test module saw');

# With the test module's hooks spinning 200 ms each, the statement takes at
# least 400 ms, yet the wait is measured without them: the previous start
# hook runs before the clock starts, the previous end hook after it stops.
my ($elapsed) =
  row(  "SELECT extract(epoch FROM t1 - t0) * 1000 FROM (SELECT "
	  . "set_config('qzws_test.hook_delay_ms', '200', true), clock_timestamp() AS t0, "
	  . "qzws_test_wait($delay_code), clock_timestamp() AS t1, "
	  . "set_config('qzws_test.hook_delay_ms', '0', true)) s");
cmp_ok($elapsed, '>=', 400, 'the test module spun in both hooks');
cmp_ok(
	$session->query_safe(
		"SELECT max_time FROM qz_wait_states_backend_data() WHERE wait_event = 'delayed'"
	),
	'<', 200,
	'the spinning is not part of the measured wait');

# The flush hook: the test module's hook is called once, first, with the
# same nowait; qz_wait_states then merges this process's waits whatever
# that hook returned, and returns true when it did.
my @flushes = (
	{ flush_result => 'off', nowait => 'false', result => 'f' },
	{ flush_result => 'off', nowait => 'true', result => 'f' },
	{ flush_result => 'on', nowait => 'false', result => 't' },
	{ flush_result => 'on', nowait => 'true', result => 't' });
my $flushed = 0;
foreach my $f (@flushes)
{
	my $name = "flush_result = $f->{flush_result}, nowait = $f->{nowait}";
	row("SELECT qzws_test_wait($flush_code, 2)");
	my @r = row(
		"SELECT set_config('qzws_test.flush_result', '$f->{flush_result}', true), "
		  . "(qzws_test_hook_calls()).flush_calls, qzws_test_flush($f->{nowait}), "
		  . "(qzws_test_hook_calls()).flush_calls, "
		  . "(qzws_test_hook_calls()).last_flush_nowait, "
		  . "(SELECT count(*) FROM qz_wait_states_backend_data())");
	is( join(',', $r[3] - $r[1], $r[4], $r[2], $r[5]),
		join(',', 1, substr($f->{nowait}, 0, 1), $f->{result}, 0),
		"$name: test hook called once with nowait, result, nothing left pending"
	);
	$flushed += 2;
	is( $session->query_safe(
			"SELECT calls FROM qz_wait_states_data() WHERE wait_event = 'flushed'"
		),
		$flushed,
		"$name: the waits are merged");
}

# With the lock busy, qz_wait_states returns true without merging, and has
# still called the test module's hook first.
my $holder = $node->background_psql('postgres');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock(3);\n");
$node->poll_query_until('postgres', 'SELECT qzws_test_flush(true)')
  or die 'the lock was not taken';
row("SELECT qzws_test_wait($flush_code, 2)");
my @busy =
  row(  "SELECT set_config('qzws_test.flush_result', 'off', true), "
	  . "(qzws_test_hook_calls()).flush_calls, qzws_test_flush(true), "
	  . "(qzws_test_hook_calls()).flush_calls, "
	  . "(SELECT sum(calls) FROM qz_wait_states_backend_data() WHERE wait_event = 'flushed')"
  );
is(join(',', $busy[3] - $busy[1], $busy[2], $busy[4]),
	'1,t,2',
	'lock busy: test hook called once, result true, waits still pending');
$holder->query_safe('SELECT 1');
$holder->quit;
$session->query_safe('COMMIT');
$session->quit;

# The postmaster has no PGPROC: qz_wait_states records nothing there but
# still passes every start and end on to the test module, which counts
# them in shared memory.  New connections make the postmaster wake up.
my ($start0, $end0) = split /\|/,
  $node->safe_psql('postgres',
	'SELECT noslot_start_calls, noslot_end_calls FROM qzws_test_hook_calls()'
  );
$node->safe_psql('postgres', 'SELECT 1') for 1 .. 3;
ok( $node->poll_query_until(
		'postgres',
		"SELECT noslot_start_calls > $start0 AND noslot_end_calls > $end0 "
		  . 'FROM qzws_test_hook_calls()'),
	'starts and ends in processes without a PGPROC reach the test module');

$node->stop;
done_testing();
