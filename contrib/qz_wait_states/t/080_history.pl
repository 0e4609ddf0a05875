# The history: with a one-second interval, waits made in three separate
# seconds are in the samples that cover them, exactly, and the samples add
# up to the view's growth, per event also for the keys not kept; a reset
# and an eviction pass between two samples are marked and never make a
# figure negative; the worker and its memory are shown; with the interval
# 0 no worker runs and the history is empty.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('history');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.max = 1000
qz_wait_states.history_interval = 1
qz_wait_states.history_size = 600
qz_wait_states.history_top = 20
autovacuum = off
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE ROLE reader LOGIN;
});

# The worker, named, and the ring's memory: qz_wait_states.history_memory,
# 8 MB by default, whatever history_size and history_top say.
is( $node->safe_psql('postgres', q{
SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'qz_wait_states history'}),
	'1', 'the worker runs and pg_stat_activity names it');
is($node->safe_psql('postgres', 'SELECT history_bytes FROM qz_wait_states_info'),
	8 * 1024 * 1024, 'the ring\'s memory in qz_wait_states_info');

# The newest sample's end, polled until past a given time
sub newest_end
{
	return $node->safe_psql('postgres',
		'SELECT coalesce(history_end::text, \'-infinity\') FROM qz_wait_states_info');
}

sub sample_after
{
	my ($t) = @_;
	$node->poll_query_until('postgres',
		"SELECT history_end > '$t'::timestamptz FROM qz_wait_states_info")
	  or die "no sample after $t";
}

my $now = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
sample_after($now);
# The worker publishes its own waits too; its sleep between samples is idle.
ok( $node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM qz_wait_states WHERE wait_event = 'QzWaitStatesHistoryMain'
                  AND idle AND backend_type = 'background worker')}),
	'the worker\'s sleep between samples: an idle wait of its own');

my $code = $node->safe_psql('postgres', "SELECT qzws_test_register_event('history_known')");

# Growth of the view for our event
sub event_totals
{
	return $node->safe_psql('postgres', q{
SELECT coalesce(sum(calls), 0), coalesce(round(sum(total_time)::numeric, 6), 0),
       coalesce(max(max_time), 0)
  FROM qz_wait_states WHERE wait_event = 'history_known'});
}

# Three seconds: n waits of ms each, merged at once; the sample after the
# merge holds them and no other sample does.
my $first_start = newest_end();
my @views = (event_totals());
my @rounds = ([ 3, 2 ], [ 2, 5 ], [ 1, 1 ]);
my ($lo, $hi);
for my $i (0 .. $#rounds)
{
	my ($n, $ms) = @{ $rounds[$i] };
	my $t0 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
	$node->safe_psql('postgres',
		"SELECT qzws_test_wait($code, $n, $ms); SELECT qzws_test_flush(false)");
	my $t1 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
	sample_after($t1);
	push @views, event_totals();
	$lo //= $t0;
	$hi = $t1;

	my ($vc0, $vt0) = split /\|/, $views[$i];
	my ($vc1, $vt1, $vmax) = split /\|/, $views[ $i + 1 ];
	my $rows = $node->safe_psql('postgres', qq{
SELECT count(DISTINCT sample_start), sum(calls),
       round(sum(total_time)::numeric, 6) - $vt1 + $vt0,
       bool_and(sample_start < '$t1' AND sample_end > '$t0'),
       max(max_time) = $vmax, bool_or(max_time IS NULL), bool_and(kept)
  FROM qz_wait_states_history('$t0', NULL) WHERE wait_event = 'history_known'});
	my $max_known = $i == 2 ? '|t' : 't|f';
	is($rows, "1|" . ($vc1 - $vc0) . "|0.000000|t|$max_known|t",
		"second $i: one sample covering the waits holds them exactly"
		  . ($i == 2 ? ', the longest unknown' : ', with the longest'));
}
$node->safe_psql('postgres', 'SELECT qzws_test_flush(false)');

# The samples from before the first round to after the last add up to the
# view's growth; they are three distinct ones, and each has the calls of its
# round.
my ($c0, $t0) = split /\|/, $views[0];
my ($c3, $t3) = split /\|/, $views[3];
is( $node->safe_psql('postgres', qq{
SELECT sum(calls), round(sum(total_time)::numeric, 6) - $t3 + $t0,
       string_agg(calls::text, ',' ORDER BY sample_start)
  FROM qz_wait_states_history('$first_start', NULL)
 WHERE wait_event = 'history_known'}),
	($c3 - $c0) . "|0.000000|3,2,1", 'the samples add up to the view\'s growth');
is( $node->safe_psql('postgres', q{
SELECT count(*) FROM qz_wait_states_history()
 WHERE sample_end <= sample_start OR calls < 0 OR total_time < 0}),
	'0', 'every sample has a length and no negative figure');

# The view shows the function's rows, less the histogram; query ids only to
# roles with the privileges of pg_read_all_stats.
is( $node->safe_psql('postgres', q{
SELECT (SELECT count(*) FROM qz_wait_states_history WHERE wait_event = 'history_known'),
       (SELECT count(*) FROM qz_wait_states_history WHERE wait_event = 'history_known'
           AND queryid IS NOT NULL)}),
	'3|3', 'the view: kept rows with their query ids');
is( $node->safe_psql('postgres', q{
SET ROLE reader;
SELECT count(*), count(queryid), sum(calls) FROM qz_wait_states_history
 WHERE wait_event = 'history_known'}),
	'3|0|6', 'a role without pg_read_all_stats: the same rows, no query ids');
is( $node->safe_psql('postgres', q{
SELECT buckets[1 + floor(log(2, 5000))::int + 1] >= 1, array_length(buckets, 1),
       (SELECT sum(b) FROM unnest(buckets) b) = calls
  FROM qz_wait_states_history() WHERE wait_event = 'history_known' AND calls = 2}),
	't|33|t', 'a kept row\'s histogram: the interval\'s waits in their buckets');

# Many keys in one second: 40 events of 1 to 40 waits, the top 20 keys of
# the sample kept, the others summed per backend type and event without a
# query id; together they count every wait.  (The server names these codes
# of unregistered tranches all "extension".)
my $m0 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
sample_after($m0);
my $m1 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
$node->safe_psql('postgres', q{
SELECT qzws_test_wait(x'01000000'::int + 2000 + id, id, 0) FROM generate_series(1, 40) AS id;
SELECT qzws_test_flush(false);
});
my $m2 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
sample_after($m2);
is( $node->safe_psql('postgres', qq{
SELECT count(DISTINCT sample_start), sum(calls), count(*) FILTER (WHERE NOT kept) > 0,
       count(queryid) FILTER (WHERE NOT kept), count(max_time) FILTER (WHERE NOT kept),
       (SELECT count(*) <= 20 FROM qz_wait_states_history('$m1', '$m2') h2
         WHERE h2.sample_start = min(h.sample_start) AND kept)
  FROM qz_wait_states_history('$m1', '$m2') h
 WHERE wait_event_type = 'LWLock' AND wait_event = 'extension'}),
	'1|820|t|0|0|t', 'keys beyond the top: summed per event, every wait counted');

# A flood of keys beyond the table's 1000: eviction passes, said by the
# sample, which has no negative figure.
my $e1 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
$node->safe_psql('postgres', q{
SELECT qzws_test_wait(x'01000000'::int + 3000 + id, 1, 0) FROM generate_series(1, 1200) AS id;
SELECT qzws_test_flush(false);
});
my $e2 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
sample_after($e2);
is( $node->safe_psql('postgres', qq{
SELECT max(evictions) > 0, count(*) FILTER (WHERE calls < 0 OR total_time < 0 OR max_time < 0)
  FROM qz_wait_states_history('$e1', '$e2')}),
	't|0', 'eviction passes between samples: said, nothing negative');

# A reset between two samples: the next sample is marked, holds the waits
# made after the reset only, and nothing in it is negative.
my $r0 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
sample_after($r0);
my $r1 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
$node->safe_psql('postgres', qq{
SELECT qzws_test_wait($code, 4, 1); SELECT qzws_test_flush(false);
SELECT qz_wait_states_reset();
SELECT qzws_test_wait($code, 2, 1); SELECT qzws_test_flush(false);
});
my $r2 = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
sample_after($r2);
# A sample may end between any two of these statements: the waits before
# the reset are in an earlier sample or lost with it, and from the sample
# marked on, the waits since the reset.
is( $node->safe_psql('postgres', qq{
WITH h AS (SELECT * FROM qz_wait_states_history('$r1', '$r2')),
     r AS (SELECT min(sample_start) AS at FROM h WHERE reset)
SELECT (SELECT count(DISTINCT sample_start) FROM h WHERE reset),
       (SELECT coalesce(sum(calls), 0) FROM h, r
         WHERE wait_event = 'history_known' AND sample_start >= r.at),
       (SELECT coalesce(sum(calls), 0) FROM h, r
         WHERE wait_event = 'history_known' AND sample_start < r.at) IN (0, 4)}),
	'1|2|t', 'a reset between samples: marked, the waits since it from there on');
is( $node->safe_psql('postgres', qq{
SELECT count(*) FILTER (WHERE calls < 0 OR total_time < 0 OR max_time < 0), bool_or(reset)
  FROM qz_wait_states_history('$r1', NULL)}),
	'0|t', 'a reset: no negative figure');

# history_interval = 0 on a reload pauses the sampling; history_interval = 0
# at start: no worker, no ring, no rows, and the statistics as ever.
$node->append_conf('postgresql.conf', 'qz_wait_states.history_interval = 0');
$node->reload;
$node->poll_query_until('postgres', q{SELECT current_setting('qz_wait_states.history_interval') = '0'});
my $paused = newest_end();
sleep 2;
is(newest_end(), $paused, 'interval 0 on a reload: no more samples');
my $log_at = -s $node->logfile;
$node->restart;
unlike(slurp_file($node->logfile, $log_at),
	qr/FATAL:.*qz_wait_states history|"qz_wait_states history" \(PID \d+\) exited/,
	'a shutdown ends the worker quietly');
is( $node->safe_psql('postgres', q{
SELECT (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'qz_wait_states history'),
       (SELECT count(*) FROM qz_wait_states_history()),
       history_bytes, history_start IS NULL FROM qz_wait_states_info}),
	'0|0|0|t', 'interval 0 at start: no worker, no history, no memory');
my $c = $node->safe_psql('postgres', "SELECT qzws_test_register_event('history_off')");
$node->safe_psql('postgres', "SELECT qzws_test_wait($c, 3, 1); SELECT qzws_test_flush(false)");
is($node->safe_psql('postgres', q{SELECT calls FROM qz_wait_states WHERE wait_event = 'history_off'}),
	'3', 'interval 0: the statistics as ever');
$node->append_conf('postgresql.conf', 'qz_wait_states.history_interval = 5');
$node->reload;
sleep 1;
is($node->safe_psql('postgres', q{SELECT current_setting('qz_wait_states.history_interval')}),
	'0', 'interval 0 at start: a reload cannot turn the history on');
like(slurp_file($node->logfile), qr/turning it on needs a restart/, 'and says why');

$node->stop;
done_testing();
