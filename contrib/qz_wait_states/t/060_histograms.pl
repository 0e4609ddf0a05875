# Histograms of wait durations: the percentiles of known distributions, the
# histogram's buckets and cumulative counts, bucket counts that add up to
# the calls after merges, eviction and reset, privileges, the upgrade from
# version 1.0 on a running server and a fresh install, and the setting off.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('histograms');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.max = 100
autovacuum = off
});
$node->start;

# The upgrade from 1.0 on a running server keeps the shared statistics:
# they live in shared memory, not in the extension's objects.
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states VERSION '1.0';
CREATE EXTENSION qzws_test;
CREATE ROLE reader LOGIN;
});
my $code = $node->safe_psql('postgres', q{SELECT qzws_test_register_event('before_update')});
$node->safe_psql('postgres',
	qq{SELECT qzws_test_busy_wait($code, 40, 5); SELECT qzws_test_flush(false)});
my $before = $node->safe_psql('postgres',
	q{SELECT calls, total_time FROM qz_wait_states WHERE wait_event = 'before_update'});
is( $node->safe_psql('postgres', q{
SELECT count(*) FROM pg_attribute
 WHERE attrelid = 'qz_wait_states'::regclass AND attname = 'p50_time'}),
	'0', 'version 1.0: the view has no percentiles');
$node->safe_psql('postgres', "ALTER EXTENSION qz_wait_states UPDATE TO '1.1'");
is($node->safe_psql('postgres',
		q{SELECT extversion FROM pg_extension WHERE extname = 'qz_wait_states'}),
	'1.1', 'updated to 1.1');
is( $node->safe_psql('postgres',
		q{SELECT calls, total_time FROM qz_wait_states WHERE wait_event = 'before_update'}),
	$before, 'update: the statistics made before it are kept');
is( $node->safe_psql('postgres', q{
SELECT p50_time BETWEEN 0.004 AND 0.008, sum(h.calls), max(h.cumulative_calls)
  FROM qz_wait_states v JOIN qz_wait_states_histogram h USING (wait_event)
 WHERE wait_event = 'before_update' GROUP BY 1}),
	't|40|40', 'update: percentiles and histogram of waits made before it');

# On to 1.2, whose info has the dropped waits and the timer
$node->safe_psql('postgres', "ALTER EXTENSION qz_wait_states UPDATE TO '1.2'");
is($node->safe_psql('postgres',
		q{SELECT extversion, dropped,
		         timer IN ('system', current_setting('qz_wait_states.timer'))
		    FROM pg_extension, qz_wait_states_info
		   WHERE extname = 'qz_wait_states'}),
	'1.2|0|t', 'updated to 1.2');

# to 1.3, with the waits in progress and the history's wait time
$node->safe_psql('postgres', "ALTER EXTENSION qz_wait_states UPDATE TO '1.3'");
is($node->safe_psql('postgres',
		q{SELECT extversion, count(*) FILTER (WHERE pid = pg_backend_pid())
		    FROM pg_extension, qz_wait_states_current
		   WHERE extname = 'qz_wait_states' GROUP BY 1}),
	'1.3|0', 'updated to 1.3: the session reading is in no wait');
is( $node->safe_psql('postgres', q{
SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute
 WHERE attrelid = 'qz_wait_states_history'::regclass AND attnum > 14}),
	'min_time,wait_time', 'update: the history gains min_time and wait_time');

# and to the newest, whose readers have the database and the role
$node->safe_psql('postgres', 'ALTER EXTENSION qz_wait_states UPDATE');
is( $node->safe_psql('postgres', q{
SELECT extversion, count(*), count(dbid), count(userid), sum(calls) = 40
  FROM pg_extension, qz_wait_states
 WHERE extname = 'qz_wait_states' AND wait_event = 'before_update' GROUP BY 1}),
	'1.4|1|0|0|t', 'updated to 1.4: the same record, with no database or role');
is( $node->safe_psql('postgres', q{
SELECT string_agg(c.relname || ':' || a.attnum, ',' ORDER BY c.relname)
  FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attname = 'userid'
 WHERE c.relname LIKE 'qz\_wait\_states%'}),
	'qz_wait_states:3,qz_wait_states_current:4,qz_wait_states_histogram:3,'
	  . 'qz_wait_states_history:5,qz_wait_states_live:3',
	'update: every view has dbid and userid after backend_type');

# A fresh install is version 1.4, with the same objects as the update.
my $objects = q{
SELECT string_agg(pg_describe_object(classid, objid, 0), ', ' ORDER BY 1)
  FROM pg_depend
 WHERE refobjid = (SELECT oid FROM pg_extension WHERE extname = 'qz_wait_states')
   AND deptype = 'e'};
my $updated = $node->safe_psql('postgres', $objects);
$node->safe_psql('postgres',
	'DROP EXTENSION qz_wait_states; CREATE EXTENSION qz_wait_states');
is($node->safe_psql('postgres',
		q{SELECT extversion FROM pg_extension WHERE extname = 'qz_wait_states'}),
	'1.4', 'fresh install: version 1.4');
is($node->safe_psql('postgres', $objects), $updated,
	'fresh install: the objects of the update');
like($updated, qr/view qz_wait_states_histogram/, 'with the histogram view');

# The bucket of a duration in ms, as the module counts it
sub bucket
{
	my ($ms) = @_;
	my $b = 0;
	$b++ while $b < 31 && $ms * 1000 >= 2**$b;
	return $b;
}

# Known distributions, each on a key of its own: waits that spin for a
# given time (exact but for the clock's own cost), and sleeps, which
# overshoot a little but stay well inside their bucket.  A wait that the
# machine preempts lands in a later bucket, so the estimates are checked
# against the buckets where the histogram's own counts put each percentile,
# and against the durations made only where the percentile's rank lies
# well inside a group of waits of one length (undef where it does not).
# The chance that a busy wait is preempted grows with its length: at 200 us
# on a loaded machine with two CPUs, 5 % of them were, which moves the p95
# of such a group a bucket up, so the p95 of 200 us waits and the p99 in
# the middle of 20 waits of 2.5 ms are held to their rank's bucket only.
my @distributions = (
	{
		name => '1,000 of 40 us and 10 of 20 ms',
		waits => [ [ 'busy', 1000, 40 ], [ 'sleep', 10, 20 ] ],
		want => [ 0.04, 0.04, undef ],
		mode => 0.04,
	},
	{
		name => '100 of 40 us and 100 of 20 ms',
		waits => [ [ 'busy', 100, 40 ], [ 'sleep', 100, 20 ] ],
		want => [ undef, 20, 20 ],
	},
	{
		name => '980 of 5 us, 20 of 2.5 ms',
		waits => [ [ 'busy', 980, 5 ], [ 'busy', 20, 2500 ] ],
		want => [ 0.005, 0.005, undef ],
		mode => 0.005,
	},
	{
		name => '300 of 200 us',
		waits => [ [ 'busy', 300, 200 ] ],
		want => [ 0.2, undef, undef ],
		mode => 0.2,
	});
for my $i (0 .. $#distributions)
{
	my $d = $distributions[$i];
	my $code = $node->safe_psql('postgres', "SELECT qzws_test_register_event('dist_$i')");
	my $calls = 0;
	my @sql;
	for my $w (@{ $d->{waits} })
	{
		my ($how, $n, $t) = @$w;
		push @sql, $how eq 'busy'
		  ? "qzws_test_busy_wait($code, $n, $t)"
		  : "qzws_test_wait($code, $n, $t)";
		$calls += $n;
	}
	$node->safe_psql('postgres',
		'SELECT ' . join(', ', @sql) . '; SELECT qzws_test_flush(false)');
	my ($c, $mn, $mx, @p) = split /\|/, $node->safe_psql('postgres', qq{
SELECT calls, min_time, max_time, p50_time, p95_time, p99_time
  FROM qz_wait_states WHERE wait_event = 'dist_$i'});
	is($c, $calls, "$d->{name}: calls");
	ok($mn <= $p[0] && $p[0] <= $p[1] && $p[1] <= $p[2] && $p[2] <= $mx,
		"$d->{name}: min <= p50 <= p95 <= p99 <= max");

	# the histogram's rows: bounds in order, each count in its own bucket,
	# the cumulative count a running sum that ends at the calls
	my @rows = map { [ split /\|/ ] } split /\n/, $node->safe_psql('postgres', qq{
SELECT lower_ms, coalesce(upper_ms::text, ''), calls, cumulative_calls
  FROM qz_wait_states_histogram WHERE wait_event = 'dist_$i'
 ORDER BY lower_ms});
	my ($sum, $ok, $last_upper) = (0, 1, -1);
	for my $r (@rows)
	{
		my ($lo, $hi, $n, $cum) = @$r;
		$sum += $n;
		$ok &&= $n > 0 && $cum == $sum && $lo >= $last_upper;
		$ok &&= $hi eq '' ? $lo == 2**30 / 1000 : $hi == ($lo == 0 ? 0.001 : 2 * $lo);
		$last_upper = $hi eq '' ? 9**9**9 : $hi;
	}
	ok($ok && $sum == $calls, "$d->{name}: histogram rows add up to the calls")
	  or diag explain \@rows;
	ok($rows[0][0] <= $mn && ($rows[-1][1] eq '' || $mx < $rows[-1][1]),
		"$d->{name}: the shortest and longest wait lie in the outer buckets");
	my @names = qw(p50 p95 p99);
	my @fractions = (0.50, 0.95, 0.99);
	for my $k (0 .. 2)
	{
		# the bucket whose cumulative count first reaches the rank
		my ($row) = grep { $_->[3] >= $fractions[$k] * $calls } @rows;
		ok($row->[0] <= $p[$k] && ($row->[1] eq '' || $p[$k] <= $row->[1]),
			"$d->{name}: $names[$k] $p[$k] ms in the bucket of its rank ($row->[0] ms up)");
		next unless defined $d->{want}[$k];
		is(bucket($p[$k]), bucket($d->{want}[$k]),
			"$d->{name}: $names[$k] in the bucket of $d->{want}[$k] ms");
	}
	if (defined $d->{mode})
	{
		my ($top) = sort { $b->[2] <=> $a->[2] } @rows;
		ok($top->[0] <= $d->{mode} && $d->{mode} < $top->[1],
			"$d->{name}: most waits in the bucket of $d->{mode} ms");
	}
}

# Bucket counts add up to the calls of every record: compared per key over
# the client backends (only this test's sessions), whose waits reach the
# shared table only with their own flushes.
my $sums_disagree = q{
WITH d AS (SELECT backend_type, queryid, wait_event_type, wait_event, sum(calls) AS calls
             FROM qz_wait_states_data() WHERE backend_type = 'client backend'
            GROUP BY 1, 2, 3, 4),
     h AS (SELECT backend_type, queryid, wait_event_type, wait_event, sum(calls) AS calls
             FROM qz_wait_states_histogram() WHERE backend_type = 'client backend'
            GROUP BY 1, 2, 3, 4)
SELECT count(*) FILTER (WHERE d.calls IS DISTINCT FROM h.calls) || '/' || count(*)
  FROM d FULL JOIN h ON d.backend_type = h.backend_type
   AND d.queryid IS NOT DISTINCT FROM h.queryid
   AND d.wait_event_type IS NOT DISTINCT FROM h.wait_event_type
   AND d.wait_event IS NOT DISTINCT FROM h.wait_event};

# Merges: three sessions wait on one key (one statement, one query id) and
# flush in turn, each merging into the shared record the others made.  The
# durations lie in the middle of their buckets (by ratio), and half of each
# session's waits may be preempted into later buckets.
my $merge_code = $node->safe_psql('postgres', q{SELECT qzws_test_register_event('merged')});
for my $t (11, 90, 720)
{
	$node->safe_psql('postgres',
		"SELECT qzws_test_busy_wait($merge_code, 20, $t); SELECT qzws_test_flush(false)");
}
is( $node->safe_psql('postgres', q{
SELECT sum(calls), max(cumulative_calls),
       string_agg(lower_ms::text, ',' ORDER BY lower_ms) FILTER (WHERE calls >= 10)
  FROM qz_wait_states_histogram WHERE wait_event = 'merged'}),
	'60|60|0.008,0.064,0.512',
	'merge: the waits of three sessions, each in its bucket');
like($node->safe_psql('postgres', $sums_disagree), qr{^0/\d+$},
	'after merges: every key\'s buckets add up to its calls');

# Eviction: 150 new keys into a table of 100 (LWLock tranches nobody named).
$node->safe_psql('postgres', q{
BEGIN;
SELECT qzws_test_wait(x'01000000'::int + 1000 + id, id % 7) FROM generate_series(1, 150) AS id;
COMMIT;
SELECT qzws_test_flush(false);
});
ok($node->safe_psql('postgres', 'SELECT dealloc FROM qz_wait_states_info') > 0,
	'eviction: passes ran');
like($node->safe_psql('postgres', $sums_disagree), qr{^0/\d+$},
	'after eviction: every key\'s buckets add up to its calls');

# Reset while waits are pending: they arrive afterwards in a new record,
# with their histogram only.
$node->safe_psql('postgres', qq{
BEGIN;
SELECT qzws_test_busy_wait($merge_code, 5, 80);
SELECT qz_wait_states_reset();
COMMIT;
SELECT qzws_test_flush(false);
});
is( $node->safe_psql('postgres', q{
SELECT sum(calls), min(lower_ms)
  FROM qz_wait_states_histogram WHERE wait_event = 'merged'}),
	'5|0.064', 'after a reset: only the waits pending at the reset');
like($node->safe_psql('postgres', $sums_disagree), qr{^0/\d+$},
	'after a reset: every key\'s buckets add up to its calls');

# Privileges as for the data: everybody reads, query ids only with
# pg_read_all_stats.
is( $node->safe_psql(
		'postgres',
		q{SELECT count(*) > 0, count(queryid) FROM qz_wait_states_histogram},
		extra_params => [ '-U', 'reader' ]),
	't|0', 'an unprivileged role reads the histograms without query ids');
is( $node->safe_psql(
		'postgres',
		q{SELECT count(*) > 0, count(*) = count(queryid) FROM qz_wait_states_histogram}),
	't|t', 'a superuser sees the query ids');

# More keys between two flushes than the process's index of its records
# holds, each met twice in turn: still one record per key.
is( $node->safe_psql('postgres', q{
BEGIN;
SELECT count(qzws_test_wait(x'01000000'::int + 5000 + id % 1500)) FROM generate_series(0, 2999) AS id;
SELECT count(*), min(calls), max(calls) FROM qz_wait_states_backend_data()
 WHERE wait_event_type = 'LWLock' AND wait_event = 'extension';
COMMIT;}),
	"3000\n1500|2|2",
	'1,500 keys in one process: one record each');
like($node->safe_psql('postgres', $sums_disagree), qr{^0/\d+$},
	'after merging them: every key\'s buckets add up to its calls');

# With the setting off: no histograms, no percentiles; the rest as ever.
$node->append_conf('postgresql.conf', 'qz_wait_states.track_histogram = off');
$node->restart;
is($node->safe_psql('postgres', 'SHOW qz_wait_states.track_histogram'),
	'off', 'setting off');
my $off_code = $node->safe_psql('postgres', q{SELECT qzws_test_register_event('histogram_off')});
$node->safe_psql('postgres',
	qq{SELECT qzws_test_busy_wait($off_code, 10, 10); SELECT qzws_test_flush(false)});
is($node->safe_psql('postgres', 'SELECT count(*) FROM qz_wait_states_histogram()'),
	'0', 'setting off: the histogram function returns nothing');
is( $node->safe_psql('postgres', q{
SELECT calls, count(p50_time) + count(p95_time) + count(p99_time)
  FROM qz_wait_states WHERE wait_event = 'histogram_off' GROUP BY calls}),
	'10|0', 'setting off: the view counts, with null percentiles');
my ($ret, $out, $err) = $node->psql('postgres', 'SET qz_wait_states.track_histogram = on');
like($err, qr/cannot be changed without restarting the server/,
	'the setting takes effect at server start only');

$node->stop;
done_testing();
