# Faults: backends killed in the middle of work and in the middle of a
# flush while they hold the module's lock, a flush that fails while holding
# it, an immediate stop, a clean stop after heavy load, a flush stopped for
# over a minute while it holds the lock, and a reader of a large table
# beside sessions that end and flush.  The server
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

# 6. A slow holder of the module's lock: a flush stopped at its injection
# point while it holds the lock, for more than a minute.  Meanwhile
# sessions of a plain role connect, wait and end, many more than there are
# slots (pgbench, a new connection for every transaction), and none is
# refused; no server process ever queues on the lock; a table larger than a
# quarter of shared buffers, which every scan reads again through the I/O
# workers, is scanned at the start and after a minute; the superuser still
# connects; no session lingers; and afterwards the waits made are merged or
# counted as dropped.
$node->safe_psql('postgres', q{
	CREATE ROLE rel_plain LOGIN;
	CREATE TABLE rel_big AS
		SELECT g, repeat('x', 500) AS pad FROM generate_series(1, 80000) g;
	SELECT qz_wait_states_reset();
});
my $slow_code = $node->safe_psql('postgres', "SELECT qzws_test_register_event('rel_slow')");
# the sessions end 15 s before the second scan, a minute into the hold
my $hold_secs = 70;
my $holder = $node->background_psql('postgres', on_error_stop => 0);
my $hpid = $holder->query_safe('SELECT pg_backend_pid()');
$holder->query_until(qr/flushing/, q{
	BEGIN;
	SELECT injection_points_set_local();
	SELECT injection_points_attach('qz-wait-states-flush', 'wait');
	SELECT qzws_test_wait(} . ipc_code(95) . q{, 1);
	\echo flushing
	COMMIT;
	SELECT pg_stat_force_next_flush();
});
my $held = $node->poll_query_until('postgres', qq{
	SELECT wait_event = 'qz-wait-states-flush' FROM pg_stat_activity WHERE pid = $hpid});
my $held_at = time();
my $still = qq{SELECT wait_event = 'qz-wait-states-flush' FROM pg_stat_activity WHERE pid = $hpid};

my %queued;
my $watch = sub {
	$queued{$_}++ for grep { $_ ne '' } split /\n/, $node->safe_psql('postgres', q{
		SELECT backend_type FROM pg_stat_activity
		 WHERE wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'
		   AND backend_type <> 'client backend'});
};
my @scans;
my $scan = sub {
	my ($ret, $out) = $node->psql('postgres', 'SELECT count(*) FROM rel_big',
		timeout => 3 * $hold_secs);
	push @scans, ($out eq '80000' && $node->safe_psql('postgres', $still) eq 't') ? 'ok' : 'late';
};
$scan->();
my $conns = start_pgbench($node, "SELECT qzws_test_wait($slow_code, 3);\n",
	'-C', '-c', 4, '-j', 2, '-T', $hold_secs - 15, '-U', 'rel_plain');
while (running($conns))
{
	$watch->();
	usleep(200_000);
}
my $conns_ok = finish_pgbench($conns);
my ($tx) = $conns->{out} =~ /number of transactions actually processed: (\d+)/;
$tx //= 0;
while (time() < $held_at + 64)
{
	$watch->();
	usleep(200_000);
}
$scan->();
my $super = $node->safe_psql('postgres', 'SELECT 1') eq '1';
my $lingering = 1;
foreach (1 .. 100)
{
	$lingering = $node->safe_psql('postgres',
		q{SELECT count(*) FROM pg_stat_activity WHERE usename = 'rel_plain'});
	last if $lingering == 0;
	usleep(100_000);
}
my $still_held = $node->safe_psql('postgres', $still) eq 't';
$node->safe_psql('postgres', q{
	SELECT injection_points_detach('qz-wait-states-flush');
	SELECT injection_points_wakeup('qz-wait-states-flush');});
$holder->quit;
my ($merged, $dropped) = split /\|/, $node->safe_psql('postgres', q{
	SELECT (SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data()
			 WHERE wait_event = 'rel_slow'), dropped
	  FROM qz_wait_states_info});
my $made = 3 * $tx;
record('faults', "the lock held for over a minute by a stopped flush (injection point)",
	sprintf('%d short sessions of a plain role, %d waits made, %d of them not merged; scans: %s; '
		  . 'superuser connects: %s; lingering: %d; server processes queued: %s',
		$tx, $made, $made - $merged, join(' ', @scans), $super ? 'yes' : 'no', $lingering,
		join(', ', map { "$_ ($queued{$_})" } sort keys %queued) || 'none'),
	$held && $still_held && $conns_ok && $tx > 150 && "@scans" eq 'ok ok' && $super
	  && $lingering == 0 && !%queued && $merged <= $made && $merged + $dropped >= $made);

# 7. A reader of a large table, built from a crafted statistics file, in
# a loop while sessions connect, wait and end and others flush, told they
# may wait: every read sees every record of the file once, the flushes
# merge exactly, and every ending session's waits are merged or dropped.
{
	use lib "$FindBin::RealBin/../../contrib/qz_wait_states/t";
	require QzwsStatsFile;
	my $n = 150_000;
	my $big = new_node('faults_big', conf => "qz_wait_states.max = 200000\n");
	QzwsStatsFile::write_stats_file($big->data_dir . '/' . QzwsStatsFile::QZWS_STAT_FILE(),
		records => [ map { QzwsStatsFile::stat_record(queryid => $_, calls => 2) } 1 .. $n ]);
	$big->start;
	$big->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');
	my %c = map { $_ => $big->safe_psql('postgres', "SELECT qzws_test_register_event('$_')") }
	  qw(rel_ends rel_flush);
	my $secs = by_form(15, 60);
	# a read that misses a record of the file, or sees one twice, fails
	my $reads = start_pgbench($big, qq{SELECT 1 / (count(*) = $n)::int
		FROM qz_wait_states_data() WHERE wait_event = 'PgSleep' AND calls = 2;\n},
		'-c', 2, '-T', $secs);
	my $ends = start_pgbench($big, "SELECT qzws_test_wait($c{rel_ends}, 2);\n",
		'-C', '-c', 4, '-j', 2, '-T', $secs);
	my $flushes = start_pgbench($big,
		"SELECT qzws_test_wait($c{rel_flush}, 5), qzws_test_flush(false);\n",
		'-c', 2, '-T', $secs);
	my $ok7 = finish_pgbench($reads) & finish_pgbench($ends) & finish_pgbench($flushes);
	my %tx = map {
		my ($t) = $_->[1]{out} =~ /number of transactions actually processed: (\d+)/;
		($_->[0] => $t // 0)
	} ([ reads => $reads ], [ ends => $ends ], [ flushes => $flushes ]);
	$big->poll_query_until('postgres',
		q{SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'});
	my ($ended, $flushed, $dropped7) = split /\|/, $big->safe_psql('postgres', q{
		SELECT (SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event = 'rel_ends'),
			   (SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event = 'rel_flush'),
			   dropped
		  FROM qz_wait_states_info});
	record('faults', "a reader of a $n-record table in a loop beside sessions that end and flush",
		sprintf('%d reads, %d sessions ended (%d of their %d waits merged), %d waiting flushes '
			  . '(%d of %d waits merged), %d waits dropped',
			$tx{reads}, $tx{ends}, $ended, 2 * $tx{ends}, $tx{flushes}, $flushed,
			5 * $tx{flushes}, $dropped7),
		$ok7 && $tx{reads} > 0 && $tx{ends} > 0 && $tx{flushes} > 0
		  && $flushed == 5 * $tx{flushes}
		  && $ended <= 2 * $tx{ends} && $ended + $dropped7 >= 2 * $tx{ends});
	$big->stop;
}

$node->stop;
done_testing();
