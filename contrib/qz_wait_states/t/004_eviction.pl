# Eviction from the shared table, on tables filled by a crafted statistics
# file: how many records a pass removes, which ones, and that a full table
# evicts before it looks a key up.
#
# Other processes (the startup process first of all) flush keys of their own
# as soon as the server runs, and the first of them evicts from a table
# loaded full.  So every crafted record has a total time far above anything
# a real wait reaches during the test: a pass removes crafted records only
# while nothing else is in the table, and the real keys, least first, after
# that.  The probe below tops the table up to exactly full and sets off the
# next pass itself, within one statement.

use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;

# Timeout wait events that no process of this server waits on by itself.
# Ids past the last one are shown as "unknown wait event".
my $TIMEOUT = 0x09000000;
my $PG_SLEEP = $TIMEOUT + 2;
my $RECOVERY_APPLY_DELAY = $TIMEOUT + 3;
my $RETRIEVE_RETRY = $TIMEOUT + 4;
my $FILLER = $TIMEOUT + 1000;

# Query ids of crafted records; no statement of the test has one like them
my $BASE_QID = 7_000_000_000;

# Far above the wait time that any real key gathers during the test
my $BIG = 1e9;

my $node = PostgreSQL::Test::Cluster->new('eviction');
$node->init;
# Background processes flush about once a second; a key of theirs that a
# pass evicted comes back with their next flush and, into a table the probe
# has just filled, sets off a pass of its own before the probe's.  Keep them
# few and slow: no autovacuum, no I/O workers, no history worker, long
# sleeps.
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.history_interval = 0
autovacuum = off
io_method = sync
bgwriter_delay = 10s
wal_writer_delay = 10s
});
$node->start;
$node->safe_psql(
	'postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;

-- Tops the shared table up to exactly max records with new keys of this
-- statement, then makes n waits on code and flushes them.  Returns the
-- table just before and just after that flush.  Everything this process
-- waited for before runs through the first flush, so the last flush
-- carries only the waits on code.
CREATE FUNCTION probe(max int, filler bigint, code bigint, n int)
RETURNS TABLE (phase text, queryid bigint, wait_event text, calls bigint,
               total_time float8)
LANGUAGE plpgsql AS $$
DECLARE
	have int;
BEGIN
	PERFORM qzws_test_flush(false);
	SELECT count(*) INTO have FROM qz_wait_states_data();
	FOR i IN 1 .. max - have LOOP
		PERFORM qzws_test_wait(filler + i);
	END LOOP;
	PERFORM qzws_test_flush(false);
	RETURN QUERY SELECT 'before', d.queryid, d.wait_event, d.calls, d.total_time
		FROM qz_wait_states_data() d;
	PERFORM qzws_test_wait(code, n);
	PERFORM qzws_test_flush(false);
	RETURN QUERY SELECT 'after', d.queryid, d.wait_event, d.calls, d.total_time
		FROM qz_wait_states_data() d;
END $$;
});

# Waits made inside the probe carry the query id of the statement that
# calls it; one crafted record has that id, so that the probe can hit it.
my $probe_sql = 'SELECT * FROM probe(%d, %d, %d, %d)';
my ($probe_qid) =
  $node->safe_psql('postgres',
	'EXPLAIN (VERBOSE, COSTS OFF) ' . sprintf($probe_sql, 0, 0, 0, 0)) =~
  /Query Identifier: (-?\d+)/
  or die "no query identifier";
$node->stop;

my $stat_file = $node->data_dir . '/' . QZWS_STAT_FILE;

# Record i of n (1 = least total time) of a crafted file; the last one has
# the key that the probe's waits on $RETRIEVE_RETRY make.
sub crafted
{
	my ($i, $n) = @_;
	return stat_record(
		queryid => $i == $n ? $probe_qid : $BASE_QID + $i,
		wait_event_info => $i == $n ? $RETRIEVE_RETRY : $PG_SLEEP,
		calls => $i,
		total_time => $BIG + $i * 1000,
		min_time => $i,
		max_time => 2 * $i,
		first_seen => 800_000_000_000_000 + $i,
		max_time_at => 800_000_000_000_000 + 2 * $i);
}

sub label
{
	my ($queryid, $wait_event) = @_;
	return "$queryid|$wait_event";
}

sub crafted_label
{
	my ($i, $n) = @_;
	return $i == $n
	  ? label($probe_qid, 'RecoveryRetrieveRetryInterval')
	  : label($BASE_QID + $i, 'PgSleep');
}

# Start with the file in place (the server is stopped, so nothing else
# writes it) and open the session that runs the probes.
sub start_with_file
{
	my ($max, @records) = @_;
	$node->append_conf('postgresql.conf', "qz_wait_states.max = $max");
	write_stats_file($stat_file, records => \@records);
	$node->start;
	my $session = $node->background_psql('postgres');
	# plans and catalog pages in place before the probe counts anything,
	# also those of the filler's call, which a probe of max 0 does not make
	# (no waits: n = 0)
	$session->query_safe(sprintf($probe_sql, 0, 0, 0, 0));
	$session->query_safe(
		'DO $$ BEGIN FOR i IN 1 .. 1 LOOP PERFORM qzws_test_wait(0::bigint + i, 0); END LOOP; END $$');
	return $session;
}

# Run a probe; returns the rows before and after its flush, each row as
# [label, calls, total_time as the server prints it].
sub run_probe
{
	my ($session, $max, $filler, $code, $n) = @_;
	my %rows = (before => [], after => []);
	for my $line (split /\n/,
		$session->query_safe(sprintf($probe_sql, $max, $filler, $code, $n)))
	{
		my ($phase, $queryid, $wait_event, $calls, $total) = split /\|/,
		  $line;
		push @{ $rows{$phase} },
		  [ label($queryid, $wait_event), $calls, $total ];
	}
	return @rows{qw(before after)};
}

sub is_crafted
{
	my ($label) = @_;
	my ($queryid) = split /\|/, $label;
	return ($queryid > $BASE_QID && $queryid < $BASE_QID + 10_000)
	  || $label eq label($probe_qid, 'RecoveryRetrieveRetryInterval');
}

# The rows of crafted records, as "label calls total"
sub crafted_rows
{
	my ($rows) = @_;
	return [
		sort map { "$_->[0] $_->[1] $_->[2]" }
		grep     { is_crafted($_->[0]) } @$rows
	];
}

sub expected_crafted_rows
{
	my ($n, @i) = @_;
	return [
		sort
		  map { crafted_label($_, $n) . ' ' . $_ . ' ' . ($BIG + $_ * 1000) }
		  @i
	];
}

# A probe's pass: 'after' is 'before' without its k records of least total
# time, plus the key waited on.  Returns the probed key's row after.
sub check_pass
{
	my ($name, $before, $after, $max, $k, $probed) = @_;
	is(scalar(@$before), $max, "$name: table full before the pass");
	my @by_time = sort { $a->[2] <=> $b->[2] } @$before;
	my @kept = sort map { "$_->[0] $_->[1] $_->[2]" }
	  grep { $_->[0] ne $probed } @by_time[ $k .. $#by_time ];
	my @after_rest = sort map { "$_->[0] $_->[1] $_->[2]" }
	  grep { $_->[0] ne $probed } @$after;
	is_deeply(\@after_rest, \@kept,
		"$name: the $k records of least total time are gone, the rest unchanged"
	);
	my @hit = grep { $_->[0] eq $probed } @$after;
	is(scalar(@hit), 1, "$name: the probed key is in the table");
	return $hit[0];
}

# A table loaded full, then one new key: one pass removes 5% of the records
# (at least 10) of least total time.
for my $case ([ 100, 10 ], [ 200, 10 ], [ 220, 11 ])
{
	my ($max, $k) = @$case;
	my $name = "max $max";

	# in the file, least total time and file order differ
	my @records = map { crafted(($_ * 7919) % $max + 1, $max) } 0 .. $max - 1;
	my $session = start_with_file($max, @records);

	my ($before, $after) =
	  run_probe($session, $max, $FILLER, $RECOVERY_APPLY_DELAY, 1);
	is_deeply(
		crafted_rows($before),
		expected_crafted_rows($max, $k + 1 .. $max),
		"$name: the first new key after the load evicted the $k least records"
	);
	my $new_key = label($probe_qid, 'RecoveryApplyDelay');
	my $hit = check_pass($name, $before, $after, $max, $k, $new_key);
	is($hit->[1], 1, "$name: the new key holds its one wait");
	is(scalar(@$after), $max - $k + 1, "$name: $max - $k + 1 records after");

	if ($max == 100)
	{
		# A key the full table holds, among the least: evicted by the pass
		# its own flush sets off, then entered anew with this wait alone.
		($before, $after) =
		  run_probe($session, $max, $FILLER + 200, $RECOVERY_APPLY_DELAY, 1);
		$hit = check_pass("$name, held key among the victims",
			$before, $after, $max, $k, $new_key);
		is($hit->[1], 1,
			"$name, held key among the victims: back with fresh statistics");
		is(scalar(@$after), 91,
			"$name, held key among the victims: 91 records after");

		# A key the full table holds that survives the pass: merged into
		# its record, and the table is left with 90.
		my $held = crafted_label($max, $max);
		($before, $after) =
		  run_probe($session, $max, $FILLER + 400, $RETRIEVE_RETRY, 2);
		$hit = check_pass("$name, held key kept",
			$before, $after, $max, $k, $held);
		is($hit->[1], $max + 2, "$name, held key kept: its waits added");
		is(scalar(@$after), 90,
			"$name, held key kept: the pass ran though the key was there");
	}

	$session->quit;
	$node->stop;
}

# A file with more records than the table holds loads in file order,
# evicting as it goes, and nothing past the capacity is dropped.  Records
# 1..100 fill the table; record 101 repeats the key of record 3, which the
# pass it sets off evicts, so the key comes back with the statistics of
# record 101; records 102..110 fill the table again.  The first real key
# then evicts the 10 least of what is loaded: records 11..20.
{
	my $max = 100;
	# n = 1000: none of these has the probe's key
	my @records = map { crafted($_, 1000) } 1 .. 100;
	my $repeat = stat_record(
		%{ crafted(3, 1000) },
		calls => 555,
		total_time => 7 * $BIG);
	my @more = map { crafted($_, 1000) } 102 .. 110;
	my $session = start_with_file($max, @records, $repeat, @more);
	my ($before) =
	  run_probe($session, $max, $FILLER, $RECOVERY_APPLY_DELAY, 1);

	my $expected = expected_crafted_rows(1000, 21 .. 100, 102 .. 110);
	push @$expected, label($BASE_QID + 3, 'PgSleep') . ' 555 ' . 7 * $BIG;
	is_deeply(
		crafted_rows($before),
		[ sort @$expected ],
		'more records than the table holds: evictions in file order');
	$session->quit;
	$node->stop;
}

done_testing();
