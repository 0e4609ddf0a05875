
# Waits in progress: the processes publish them, qz_wait_states_current
# shows them while they last, qz_wait_states_live adds them to the keys'
# wait time, and the history's samples count each wait in the intervals it
# spans.  A wait that the server resumes after a wake-up (the deadlock
# check, the idle flush) keeps its first start, and stays one wait; an
# error between two pieces ends it.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = PostgreSQL::Test::Cluster->new('in_progress');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.history_interval = 1
deadlock_timeout = 1s
});
$node->start;
$node->safe_psql(
	'postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE TABLE t (id int);
INSERT INTO t VALUES (1);
CREATE ROLE regress_waiter LOGIN;
CREATE ROLE regress_other LOGIN;
CREATE ROLE regress_stats LOGIN IN ROLE pg_read_all_stats;
GRANT UPDATE, SELECT ON t TO regress_waiter;
});

# The current row of the process waiting on the row lock, as a role sees it
sub current_row
{
	my ($role) = @_;
	my $connstr = $node->connstr('postgres') . ($role ? " user=$role" : '');
	return $node->safe_psql(
		'postgres', q{
SELECT pid, backend_type, queryid IS NOT NULL, extract(epoch FROM wait_start),
       waiting_ms, idle
  FROM qz_wait_states_current
 WHERE wait_event_type = 'Lock' AND wait_event = 'transactionid'},
		connstr => $connstr);
}

# The lock's wait time so far, and how many wait, from the live view
sub live_lock
{
	return $node->safe_psql(
		'postgres', q{
SELECT coalesce(sum(wait_time), 0), coalesce(sum(waiting), 0)
  FROM qz_wait_states_live
 WHERE backend_type = 'client backend' AND wait_event = 'transactionid'});
}

# A row-lock wait of about 10 s, resumed after every deadlock check.
my $holder = $node->background_psql('postgres');
$holder->query_safe('BEGIN; SELECT id FROM t FOR UPDATE');
my $waiter = $node->background_psql('postgres', connstr => $node->connstr('postgres') . ' user=regress_waiter');
my $sent = time;
$waiter->query_until(qr/waiting/, "\\echo waiting\nSELECT id FROM t FOR UPDATE;\n");
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM qz_wait_states_current WHERE wait_event = 'transactionid'");
my $waiter_pid = $node->safe_psql('postgres',
	"SELECT pid FROM pg_stat_activity WHERE wait_event = 'transactionid'");

my $t1 = time;
my ($pid, $btype, $has_qid, $start1, $ms1, $idle) = split /\|/, current_row();
my ($live1, $waiting1) = split /\|/, live_lock();
is("$pid|$btype|$has_qid|$idle", "$waiter_pid|client backend|t|f",
	'current: the waiter, with its query id, not idle');
cmp_ok($ms1, '<=', ($t1 - $sent) * 1000 + 50, 'current: waiting no longer than since the statement was sent');
is($waiting1, 1, 'live: one process waits on the lock');

# past two deadlock checks
sleep 3;
my $t2 = time;
my ($pid2, undef, undef, $start2, $ms2) = split /\|/, current_row();
my ($live2) = split /\|/, live_lock();
is($pid2, $pid, 'current: the same process waits after the deadlock checks');
cmp_ok(abs($start2 - $start1), '<', 0.001, 'current: and the same wait, with one start');
note "waiting $ms1 ms, then $ms2 ms, " . sprintf('%.0f', ($t2 - $t1) * 1000) . ' ms apart';
cmp_ok(abs(($ms2 - $ms1) - ($t2 - $t1) * 1000), '<', 300,
	'current: waiting_ms grows as the wait goes on');
cmp_ok(abs(($live2 - $live1) - ($ms2 - $ms1)), '<', 300,
	'live: the wait time grows as much');
cmp_ok($ms2, '>', 2900, 'current: waiting since the first piece');

# A join with pg_stat_activity, and what other roles see
is( $node->safe_psql(
		'postgres', q{
SELECT a.usename, a.query_id = c.queryid
  FROM qz_wait_states_current c JOIN pg_stat_activity a USING (pid)
 WHERE c.wait_event = 'transactionid'}),
	'regress_waiter|t',
	'current: joins pg_stat_activity on pid, with its query id');
my %sees;
for my $role (qw(regress_waiter regress_other regress_stats))
{
	my ($p, undef, $q) = split /\|/, current_row($role);
	$sees{$role} = ($p // '') eq $pid ? ($q eq 't' ? 'query id' : 'no query id') : 'no row';
}
is_deeply(
	\%sees,
	{
		regress_waiter => 'query id',
		regress_other => 'no query id',
		regress_stats => 'query id'
	},
	'current: everyone sees the row; the query id only its role and pg_read_all_stats'
);
is( $node->safe_psql(
		'postgres', q{
SELECT count(*), count(queryid) FROM qz_wait_states_live
 WHERE wait_event = 'transactionid'},
		connstr => $node->connstr('postgres') . ' user=regress_other'),
	'1|0', 'live: the row without its query id for a role without pg_read_all_stats');

# about 10 s in all
sleep 1 while time - $sent < 10;
$holder->query_safe('COMMIT');
my $ended = time;
$waiter->quit;
$holder->quit;
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'");
is(current_row(), '', 'current: no row once the wait is over');

my ($calls, $total) = split /\|/, $node->safe_psql(
	'postgres', q{
SELECT sum(calls), sum(total_time) FROM qz_wait_states
 WHERE backend_type = 'client backend' AND wait_event = 'transactionid'});
is($calls, 1, 'the 10 s lock wait is one call');
cmp_ok($total, '>', 9000, 'with its whole duration');
my ($live_after) = split /\|/, live_lock();
cmp_ok(abs($live_after - $total), '<', 0.001, 'live: once merged, the wait time is the total');

# The history: wait for a sample that ends after the merge, then each
# 1 s sample inside the wait holds about its own length of it, and the
# samples add up to the wait.
$node->poll_query_until(
	'postgres', qq{
SELECT max(sample_end) > now() - interval '0.1 s' - (clock_timestamp() - now())
       AND max(sample_end) > to_timestamp($ended) + interval '1.5 s'
  FROM qz_wait_states_history});
my $rows = $node->safe_psql(
	'postgres', q{
SELECT extract(epoch FROM sample_start), extract(epoch FROM sample_end),
       sum(wait_time), sum(calls), sum(total_time)
  FROM qz_wait_states_history
 WHERE backend_type = 'client backend' AND wait_event = 'transactionid'
 GROUP BY 1, 2 ORDER BY 1});
my ($sum, $calls_sum, $inside, $full) = (0, 0, 0, 0);
my $start_epoch = $sent;
for my $row (split /\n/, $rows)
{
	my ($s, $e, $w, $c) = split /\|/, $row;
	$sum += $w;
	$calls_sum += $c;
	# a sample well inside the wait
	if ($s > $start_epoch + 0.5 && $e < $ended - 0.5)
	{
		$inside++;
		$full++ if abs($w - ($e - $s) * 1000) < 0.1 * ($e - $s) * 1000 + 20;
	}
	cmp_ok($w, '>=', 0, "sample at $s: no negative wait time");
}
note "samples inside the wait: $inside, of which holding their length: $full";
cmp_ok($inside, '>=', 6, 'history: samples inside the wait');
is($full, $inside, 'history: each sample inside the wait holds its own length of it');
cmp_ok(abs($sum - $total), '<', 1, 'history: the samples add up to the wait');
is($calls_sum, 1, 'history: one call, in one sample');

# An idle session: the idle flush wakes its read from the client after a
# second, and the read goes on; it stays one wait, from its first start.
my $idle_session = $node->background_psql('postgres');
my $idle_pid = $idle_session->query_safe('SELECT pg_backend_pid()');
chomp $idle_pid;
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
sleep 1;
my ($start_a, $is_idle) = split /\|/, $node->safe_psql('postgres',
	"SELECT extract(epoch FROM wait_start), idle FROM qz_wait_states_current WHERE pid = $idle_pid");
sleep 2;
my ($start_b, $read_ms) = split /\|/, $node->safe_psql('postgres',
	"SELECT extract(epoch FROM wait_start), waiting_ms FROM qz_wait_states_current WHERE pid = $idle_pid");
cmp_ok(abs($start_b - $start_a), '<', 0.001,
	'idle: the read from the client keeps its start across idle flushes');
is($is_idle, 't', 'idle: and is idle');
cmp_ok($read_ms, '>', 2900, 'idle: waiting since the read began');
$idle_session->query_safe('SELECT 1');
$idle_session->quit;
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'");
is( $node->safe_psql(
		'postgres', qq{
SELECT count(*) FILTER (WHERE max_time > 2900)
  FROM qz_wait_states
 WHERE backend_type = 'client backend' AND wait_event = 'ClientRead'}),
	'1', 'idle: the read of three seconds is one wait');

# A sleep woken again and again by notifications to its session: each
# wake-up ends a piece, and a piece that ends a second after the last
# merge makes the session flush between two pieces, which holds the piece.
# It stays one sleep, from one start, in one bucket.
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
my $sleeper = $node->background_psql('postgres');
my $sleeper_pid = $sleeper->query_safe('LISTEN qzws_wake; SELECT pg_backend_pid()');
chomp $sleeper_pid;
$sleeper->query_until(qr/sleeping/, "\\echo sleeping\nSELECT pg_sleep(2.5);\n");
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM qz_wait_states_current WHERE pid = $sleeper_pid AND wait_event = 'PgSleep'");
my @starts;
for (1 .. 6)
{
	$node->safe_psql('postgres', 'NOTIFY qzws_wake');
	push @starts, $node->safe_psql('postgres',
		"SELECT extract(epoch FROM wait_start) FROM qz_wait_states_current WHERE pid = $sleeper_pid AND wait_event = 'PgSleep'");
	usleep(300_000);
}
my @moved = grep { $_ eq '' || abs($_ - $starts[0]) >= 0.001 } @starts;
is(scalar(@moved), 0, 'woken sleep: the same start after every wake-up');
$sleeper->quit;
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'");
is( $node->safe_psql(
		'postgres', q{
SELECT sum(v.calls), bool_and(v.min_time >= 2490), sum(h.calls)
  FROM qz_wait_states v
  JOIN qz_wait_states_histogram h USING (backend_type, wait_event_type, wait_event)
 WHERE v.backend_type = 'client backend' AND v.wait_event = 'PgSleep'}),
	'1|t|1', 'woken sleep: one wait, with its whole duration, in one bucket');

# An error between two pieces, reached as the server reaches it: the
# statement timeout's cancel, taken between the pieces of a sleep at the
# top level, ends the sleep; the next sleep is a wait of its own.
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
my ($ret, $out, $err) = $node->psql(
	'postgres', q{
SET statement_timeout = '1s';
SELECT pg_sleep(5);
RESET statement_timeout;
SELECT pg_sleep(0.3);}, on_error_stop => 0);
like($err, qr/canceling statement due to statement timeout/, 'error: the first sleep is cancelled');
$node->poll_query_until('postgres',
	"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = 'client backend'");
my ($sleeps, $min, $max) = split /\|/, $node->safe_psql(
	'postgres', q{
SELECT sum(calls), round(min(min_time)), round(max(max_time)) FROM qz_wait_states
 WHERE backend_type = 'client backend' AND wait_event = 'PgSleep'});
is("$sleeps|" . ($min >= 290 && $min < 900 ? 'short' : $min)
	  . '|' . ($max >= 990 && $max < 2000 ? 'cut' : $max),
	'2|short|cut', 'error: the sleep it ended is not joined to the next');

$node->stop;
done_testing();
