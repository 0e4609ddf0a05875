# Exactness under load: many sessions make known waits on keys of their own
# while others read both functions in a loop and one keeps taking the lock,
# so that flushes that may not wait fail and retry.  Once every session has
# ended, the shared counts are exactly what was made, the shared times
# agree with what each session saw in its own table before flushing, and
# every key's histogram counts add up to the waits made.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Time::HiRes qw(time usleep);

# qzws_test after the module in the chain: its qzws_test.hold_flushes lets
# a session read its own table before the server publishes from it.
my $node = new_node('exact',
	conf => "shared_preload_libraries = 'qz_wait_states,qzws_test'\n");
$node->start;
$node->safe_psql('postgres', q{
	CREATE EXTENSION qz_wait_states;
	CREATE EXTENSION qzws_test;
	CREATE TABLE pids (pid int PRIMARY KEY);
	CREATE TABLE made (pid int, ev text, calls bigint, total float8,
					   mn float8, mx float8, mx_at timestamptz);
});

# Counted keys: every transaction makes n_k waits on key k.
my %n_of = (rel_a1 => 1, rel_a2 => 7, rel_a3 => 50, rel_a4 => 200);
# Timed keys: waits of some length, each session noting its own figures.
my @timed = qw(rel_b1 rel_b2 rel_b3);
my %code;
$code{$_} = $node->safe_psql('postgres', "SELECT qzws_test_register_event('$_')")
  for (sort keys %n_of), @timed;

my $clients_a = 48;
my $clients_b = 16;
my $tx_a = by_form(1000, 10000);
my $tx_b = by_form(30, 500);

my $script_a = 'SELECT '
  . join(', ', map { "qzws_test_wait(:$_, $n_of{$_})" } sort keys %n_of)
  . ";\nINSERT INTO pids VALUES (pg_backend_pid()) ON CONFLICT DO NOTHING;\n";

# Flush first, so that the session's table holds only this transaction's
# waits when it is read, and hold the server's own flushes until the end of
# the block: the server publishes during statements and between those of a
# block whenever its pacing says so, and whatever it published before the
# read would be counted in the shared table but missing from what the
# session noted.  After the block they go the server's usual way.
my $script_b = qq{SELECT qzws_test_flush(false);
BEGIN;
SET LOCAL qzws_test.hold_flushes = on;
SELECT qzws_test_wait(:rel_b1, 3), qzws_test_wait(:rel_b2, 2, 0.1),
       qzws_test_wait(:rel_b3, 1, random() * 2);
INSERT INTO made SELECT pg_backend_pid(), wait_event, calls, total_time,
       min_time, max_time, max_time_at
  FROM qz_wait_states_backend_data() WHERE wait_event LIKE 'rel\\_b%';
INSERT INTO pids VALUES (pg_backend_pid()) ON CONFLICT DO NOTHING;
COMMIT;
};

my $script_read = q{SELECT count(*), sum(calls) FROM qz_wait_states_data();
SELECT count(*), sum(calls) FROM qz_wait_states_histogram();
SELECT count(*) FROM qz_wait_states_backend_data();
};
my $script_hold = qq{SELECT qzws_test_hold_lock(0.005);\n\\sleep 20 ms\n};

my @defs = map { ('-D', "$_=$code{$_}") } keys %code;

my $started = time();
my $readers = start_pgbench($node, $script_read, '-c', 4, '-T', 3600);
my $holder = start_pgbench($node, $script_hold, '-c', 1, '-T', 3600);
my $wa = start_pgbench($node, $script_a, @defs, '-c', $clients_a, '-j', 4, '-t', $tx_a);
my $wb = start_pgbench($node, $script_b, @defs, '-c', $clients_b, '-j', 2, '-t', $tx_b);

# Meanwhile, the shared counts never fall and never pass what will be made.
my $monitor = $node->background_psql('postgres');
my $expected_sql = join(' ',
	map { "WHEN '$_' THEN " . ($clients_a * $tx_a * $n_of{$_}) } sort keys %n_of);
my %last;
my ($reads, $falls, $excess) = (0, 0, 0);
while (running($wa) || running($wb))
{
	my $out = $monitor->query_safe(qq{
		SELECT wait_event, sum(calls), CASE wait_event $expected_sql END
		  FROM qz_wait_states_data() WHERE wait_event LIKE 'rel\\_a%'
		 GROUP BY wait_event});
	$reads++;
	for my $line (split /\n/, $out)
	{
		my ($ev, $calls, $max) = split /\|/, $line;
		$falls++ if defined $last{$ev} && $calls < $last{$ev};
		$excess++ if $calls > $max;
		$last{$ev} = $calls;
	}
	usleep(20_000);
}
$monitor->quit;
my $writers_ok = finish_pgbench($wa) & finish_pgbench($wb);
stop_pgbench($readers);
stop_pgbench($holder);
my $load_secs = time() - $started;

my @pids = split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pids');
my $gone = wait_pids_gone(\@pids, 60);

record('exactness', 'readers saw counts only rise, never past what is made',
	"$reads reads, $falls falls, $excess above", $reads > 0 && !$falls && !$excess);

# Counted keys: exact.
my $made_a = 0;
my $counted_a = 0;
my $exact_a = $writers_ok && $gone;
for my $ev (sort keys %n_of)
{
	my $want = $clients_a * $tx_a * $n_of{$ev};
	my $got = $node->safe_psql('postgres',
		"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event = '$ev'");
	$exact_a &= check($got == $want, "$ev: $got waits counted, $want made");
	$made_a += $want;
	$counted_a += $got;
}

# Timed keys: the shared figures are those of the sessions' own tables.
my $cmp = $node->safe_psql('postgres', q{
	WITH m AS (SELECT ev, sum(calls) AS calls, sum(total) AS total,
					  min(mn) AS mn, max(mx) AS mx
				 FROM made GROUP BY ev),
	     s AS (SELECT wait_event AS ev, sum(calls) AS calls, sum(total_time) AS total,
					  min(min_time) AS mn, max(max_time) AS mx,
					  max(max_time_at) AS mx_at
				 FROM qz_wait_states_data() WHERE wait_event LIKE 'rel\_b%'
				GROUP BY wait_event)
	SELECT m.ev, m.calls, s.calls,
		   m.calls = s.calls,
		   abs(m.total - s.total) <= 1e-9 * m.total,
		   m.mn = s.mn,
		   m.mx = s.mx,
		   s.mx_at IN (SELECT mx_at FROM made WHERE made.ev = m.ev AND made.mx = m.mx)
	  FROM m LEFT JOIN s USING (ev) ORDER BY 1});
my $made_b = 0;
my $counted_b = 0;
my $exact_b = $writers_ok && $gone;
my @rows = split /\n/, $cmp;
$exact_b &= check(@rows == @timed, 'every timed key was made and counted');
for my $row (@rows)
{
	my ($ev, $m, $s, @same) = split /\|/, $row;
	$made_b += $m;
	$counted_b += $s // 0;
	$exact_b &= check(!grep({ $_ ne 't' } @same),
		"$ev: calls, total, min, max and time of max agree ($row)");
}

# Histograms: each key's bucket counts add up to the waits made (counted
# keys) or to what the sessions counted in their own tables (timed keys),
# all of them in buckets, and the percentiles lie between min and max.
my %made_calls = map { $_ => $clients_a * $tx_a * $n_of{$_} } keys %n_of;
%made_calls = (%made_calls, map { split /\|/ } split /\n/,
	$node->safe_psql('postgres', 'SELECT ev, sum(calls) FROM made GROUP BY ev'));
my $hist = $node->safe_psql('postgres', q{
	WITH h AS (SELECT wait_event, sum(calls) AS calls,
					  count(*) FILTER (WHERE lower_ms IS NULL) AS unbucketed
				 FROM qz_wait_states_histogram() WHERE wait_event LIKE 'rel\_%'
				GROUP BY wait_event),
	     v AS (SELECT wait_event,
					  bool_and(min_time <= p50_time AND p50_time <= p95_time
							   AND p95_time <= p99_time AND p99_time <= max_time) AS ordered
				 FROM qz_wait_states WHERE wait_event LIKE 'rel\_%' GROUP BY wait_event)
	SELECT wait_event, h.calls, h.unbucketed, v.ordered
	  FROM h JOIN v USING (wait_event) ORDER BY 1});
my $hist_ok = $writers_ok && $gone;
my $bucketed = 0;
my @hist_rows = split /\n/, $hist;
$hist_ok &= check(@hist_rows == keys %made_calls, 'every key has a histogram');
for my $row (@hist_rows)
{
	my ($ev, $calls, $unbucketed, $ordered) = split /\|/, $row;
	$bucketed += $calls;
	$hist_ok &= check($calls == ($made_calls{$ev} // -1) && $unbucketed == 0 && $ordered eq 't',
		"$ev: $calls waits in buckets, $made_calls{$ev} made, percentiles ordered");
}
record('exactness', 'histogram buckets add up to the waits made, key by key',
	"$bucketed waits in buckets", $hist_ok && $bucketed > 0);

my $sessions = $clients_a + $clients_b;
record('exactness', "$sessions sessions, known waits on custom keys, 4 readers"
	  . ', lock holder',
	sprintf('%d waits made, %d counted, %.0f s', $made_a, $counted_a, $load_secs),
	$exact_a && $made_a > 0);
record('exactness', 'shared total/min/max/max_time_at equal the sessions\' own figures',
	sprintf('%d timed waits made, %d counted', $made_b, $counted_b),
	$exact_b && $made_b > 0);

# the readers are stopped by closing their connections
my @trouble = log_trouble($node, 0, qr/FATAL:  connection to client lost/);
record('exactness', 'server log free of assertions, crashes and errors',
	scalar(@trouble) . ' bad lines', !@trouble);
diag(join("\n", @trouble)) if @trouble;

$node->stop;
done_testing();
