# Faults: backends killed in the middle of work and in the middle of a
# flush while they hold the module's lock, a flush that fails while holding
# it, an immediate stop, and a clean stop after heavy load.  The server
# restarts itself, the module counts exactly afterwards, nothing from before
# a crash comes back, and a clean stop writes a file that reads back equal.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Time::HiRes qw(time usleep);

# qzws_test after the module in the chain: qzws_test.hold_flushes keeps the
# server's own flushes from a block whose flushes the scenario chooses.
my $node = new_node('faults',
	conf => "restart_after_crash = on\nlog_min_messages = log\n"
	  . "shared_preload_libraries = 'qz_wait_states,qzws_test'\n");
$node->start;
$node->safe_psql('postgres', q{
	CREATE EXTENSION qz_wait_states;
	CREATE EXTENSION qzws_test;
	CREATE EXTENSION injection_points;
});
$node->command_ok([ 'pgbench', '-i', '-q', '-s', 1, $node->connstr('postgres') ],
	'pgbench tables');

my $probe_n = 0;

# Does the module count exactly?  One session makes n waits on a key never
# used before; once it has ended, exactly n are in the shared table.
sub exact_after
{
	my ($what) = @_;
	my $code = ipc_code(100 + ++$probe_n);
	my $n = 500 + $probe_n;
	my ($pid) = $node->safe_psql('postgres',
		"SELECT pg_backend_pid(), qzws_test_wait($code, $n)") =~ /^(\d+)/;
	wait_pids_gone([$pid], 60);
	my $got = $node->safe_psql('postgres', qq{
		SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data()
		 WHERE backend_type = 'client backend' AND wait_event_type = 'IPC'
		   AND calls = $n});
	return check($got == $n, "$what: $n waits made, $got counted");
}

# Wait until the server accepts connections again after a crash.
# Until the server takes queries again after a crash.  A psql started while
# it is still in recovery can quit before it reads its query, and the pipe
# to it breaks, so every try is guarded.
sub wait_restarted
{
	foreach (1 .. 1800)
	{
		my $up = eval { $node->safe_psql('postgres', 'SELECT 1') };
		return 1 if defined $up && $up eq '1';
		usleep(100_000);
	}
	return 0;
}

# A marker that must not survive a crash: waits flushed before it.
sub plant_marker
{
	my ($pid) = $node->safe_psql('postgres',
		'SELECT pg_backend_pid(), qzws_test_wait(' . ipc_code(99) . ', 4242)') =~ /^(\d+)/;
	wait_pids_gone([$pid], 60);
	return $node->safe_psql('postgres',
		'SELECT count(*) FROM qz_wait_states_data() WHERE calls = 4242');
}
sub marker_gone
{
	return $node->safe_psql('postgres',
		'SELECT count(*) FROM qz_wait_states_data() WHERE calls = 4242') == 0;
}

# 1. SIGKILL of a backend in the middle of work, over and over.
my $rounds = by_form(3, 20);
my $script = qq{\\set k random(0, 999)
SELECT qzws_test_wait(@{[ ipc_code(0) ]} + :k, 50);
\\set aid random(1, 100000)
UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid = :aid;
};
my ($survived, $exact, $clean) = (0, 1, 1);
for my $round (1 .. $rounds)
{
	my $planted = plant_marker();
	my $offset = -s $node->logfile;
	my $load = start_pgbench($node, $script, '-c', 8, '-j', 2, '-T', 60);
	usleep(int(500_000 + rand(1_500_000)));
	my $victim = $node->safe_psql('postgres', q{
		SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()
		 ORDER BY random() LIMIT 1});
	kill 'KILL', $victim if $victim;
	$load->{h}->finish;    # its connections end with the crash
	my $restarted = wait_restarted()
	  && $node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$survived++ if $restarted && $victim;
	$clean &= check($planted == 1 && marker_gone(), "round $round: nothing from before the crash");
	$exact &= exact_after("round $round");
	my @trouble = log_trouble($node, $offset,
		qr/terminated by signal 9|terminating connection because of crash|server process .* was terminated|all server processes terminated|FATAL:  the database system is (in recovery mode|not yet accepting connections)/);
	$clean &= check(!@trouble, "round $round: no assertion or unexpected error");
	diag(join("\n", @trouble)) if @trouble;
}
record('faults', 'backend killed with SIGKILL under load (8 pgbench clients)',
	"$survived of $rounds crashes survived", $survived == $rounds);
record('faults', 'after each crash: table empty of old records, exact again, no assertion',
	"$rounds rounds", $exact && $clean);

# 2. SIGKILL of a backend that holds the module's lock in the middle of a
# flush.  Other flushes that may not wait give up meanwhile.
my $planted = plant_marker();
my $offset = -s $node->logfile;
my $victim = $node->background_psql('postgres', on_error_stop => 0);
my $vpid = $victim->query_safe('SELECT pg_backend_pid()');
# The server publishes from a block at its own pace; held back there, the
# first flush after it stops at the point.
$victim->query_until(qr/flushing/, q{
	BEGIN;
	SET LOCAL qzws_test.hold_flushes = on;
	SELECT injection_points_set_local();
	SELECT injection_points_attach('qz-wait-states-flush', 'wait');
	SELECT qzws_test_wait(} . ipc_code(98) . q{, 10);
	\echo flushing
	COMMIT;
	SELECT pg_stat_force_next_flush();
});
my $stuck = $node->poll_query_until('postgres', qq{
	SELECT wait_event = 'qz-wait-states-flush' FROM pg_stat_activity WHERE pid = $vpid});
my $busy = $node->safe_psql('postgres', 'SELECT qzws_test_flush(true)');
kill 'KILL', $vpid;
my $restarted = wait_restarted()
  && $node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
$victim->{run}->kill_kill;
my $free = $node->safe_psql('postgres', 'SELECT qzws_test_flush(true)');
my $exact_lock = exact_after('after the kill inside a flush');
record('faults', 'backend killed while it holds the lock in a flush (injection point)',
	"held: $stuck, nowait flush elsewhere pending: $busy, after restart: $free",
	$stuck && $busy eq 't' && $restarted && $free eq 'f' && $planted == 1
	  && marker_gone() && $exact_lock);

# 3. A flush that fails with an error while it holds the lock: the lock is
# released, and the failed flush's waits stay pending for the next one.
# The server's own flushes are held back in the block, so that only the
# flush called here meets the error and nothing publishes the waits before
# they are read.
my $code = ipc_code(97);
my $session = $node->background_psql('postgres', on_error_stop => 0);
$session->query_safe(qq{
	BEGIN;
	SET LOCAL qzws_test.hold_flushes = on;
	SELECT injection_points_set_local();
	SELECT injection_points_attach('qz-wait-states-flush', 'error');
	SELECT qzws_test_wait($code, 333);
	SAVEPOINT s;});
$session->query('SELECT qzws_test_flush(false)');
my $failed = $session->{stderr} =~ /error triggered for injection point qz-wait-states-flush/;
$session->{stderr} = '';
$session->query_safe('ROLLBACK TO s');
my $released = $node->safe_psql('postgres', 'SELECT qzws_test_flush(true)');
my $kept = $session->query_safe(
	"SELECT calls FROM qz_wait_states_backend_data() WHERE wait_event_type = 'IPC' AND calls = 333");
$session->query_safe(q{
	SELECT injection_points_detach('qz-wait-states-flush');
	COMMIT;
	SELECT qzws_test_flush(false);});
my $counted = $node->safe_psql('postgres',
	"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event_type = 'IPC' AND calls = 333");
$session->quit;
record('faults', 'flush fails with an error while holding the lock (injection point)',
	"error raised: " . ($failed ? 'yes' : 'no') . ", lock free after: "
	  . ($released eq 'f' ? 'yes' : 'no') . ", 333 waits kept: $kept, then counted: $counted",
	$failed && $released eq 'f' && $kept == 333 && $counted == 333);

# 4. An immediate stop writes nothing; the next start begins empty.
$planted = plant_marker();
$node->stop('immediate');
my $file = $node->data_dir . '/pg_stat/qz_wait_states.stat';
my $no_file = !-e $file;
$offset = -s $node->logfile;
$node->start;
my @trouble = grep { !/terminated by signal|exited with exit code/ } log_trouble($node, $offset);
record('faults', 'pg_ctl stop -m immediate: no file written, next start empty and quiet',
	'file written: ' . ($no_file ? 'no' : 'yes') . ', log lines: ' . scalar(@trouble),
	$planted == 1 && $no_file && marker_gone() && !@trouble && exact_after('after immediate stop'));

# 5. A clean stop after heavy load: the file is written, readable only by
# the server's user, holds every record of the table, and reads back equal.
my $keys = by_form(2000, 8000);
my $heavy = start_pgbench($node, qq{\\set k random(0, @{[ $keys - 1 ]})
\\set n random(1, 20)
SELECT qzws_test_wait(@{[ ipc_code(1000) ]} + :k, :n, :n * 0.01);
}, '-c', 16, '-j', 4, '-T', by_form(10, 60));
my $tpcb = start_pgbench($node, undef, '-b', 'tpcb-like', '-c', 16, '-j', 4, '-T', by_form(10, 60));
my $load_ok = finish_pgbench($heavy) & finish_pgbench($tpcb);
$node->poll_query_until('postgres',
	q{SELECT count(*) = 0 FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()});

# Client rows no longer change; background processes' rows may, up to the
# last moment of the shutdown.  Waits on the module's own lock, a tranche of
# an extension, whose number a restart may give to another, are not saved.
my $frozen = q{
	SELECT backend_type, queryid, wait_event_type, wait_event, calls, total_time,
		   min_time, max_time, first_seen, max_time_at
	  FROM qz_wait_states_data()
	 WHERE backend_type = 'client backend' AND queryid <> 0
	   AND queryid <> (SELECT query_id FROM pg_stat_activity WHERE pid = pg_backend_pid())
	   AND NOT (wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states')
	 ORDER BY 1, 2, 3, 4, 5, 6};
my $before = $node->safe_psql('postgres', $frozen);
$node->stop;
my $mode = (stat $file)[2];
my $size = -s $file;
my $records = 0;
my $header_ok = 0;
if (defined $size)
{
	open my $fh, '<:raw', $file or die "could not open $file: $!";
	local $/;
	my $bytes = <$fh>;
	close $fh;
	my ($magic, $version, $n) = unpack('L L l', $bytes);
	$records = $n;
	$header_ok = $magic == 0x20260324 && $version == 1800 && $size == 12 + 72 * $n;
}
$node->start;
my $after = $node->safe_psql('postgres', $frozen);
my $nrows = () = $before =~ /^/mg;
record('faults', 'clean stop after heavy load: file written, 0600, complete; read back equal',
	sprintf('%d records in the file (%d client rows compared), mode %04o', $records, $nrows,
		($mode // 0) & 07777),
	$load_ok && $header_ok && defined $mode && ($mode & 07777) == 0600
	  && $nrows > 100 && $before eq $after && !-e $file);

$node->stop;
done_testing();
