# 7. How long the module's lock is held, by whom: on servers whose
# qz_wait_states.max is 10,000 / 100,000 / 1,000,000, the shared table
# filled to its maximum less 1,000 with distinct keys (histograms on), room
# for the keys that the flushes below bring without an eviction:
# - a reader's copy, made as qz_wait_states_data() makes it
#   (qzws_bench_copy): the longest and the total hold in chunks of 1,000
#   entries (the module's), the longest in chunks of 10,000, and the one
#   hold of a copy of the whole table at once, each in a new session, as
#   a reader's first read;
# - the whole qz_wait_states_data() read, timed in the server; less the
#   holds, what forming the rows takes;
# - the copy buffer, the reader's own memory beside its tuplestore;
# - a waiting flush of one new key, 200 of them 5 ms apart while another
#   session reads the table in a loop: how long a flush waits for a reader;
# - one eviction pass (the flush of one new key into the full table);
# and, at 100,000 before the table is filled, the flush that merges 1,000
# new keys into it.
package QzwsBench::LockHolds;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

our @sizes = (10_000, 100_000, 1_000_000);

# the module's entry with its histogram: a 72-byte record and 33 counts
my $entry_size = 72 + 33 * 8;

sub run
{
	my ($reps) = @_;
	say '== 7. holds of the module\'s lock at ' . join(' / ', @sizes) . ' records';
	my %r = (sizes => \@sizes, reps => $reps);
	for my $max (@sizes)
	{
		check_deadline();
		my $node = new_server("holds_$max", 'module', "qz_wait_states.max = $max\n");
		start_server($node);
		psql($node, 'CREATE EXTENSION qz_wait_states');
		psql(
			$node, q{
CREATE FUNCTION flush_new(n int, q bigint) RETURNS float8 LANGUAGE plpgsql AS $$
BEGIN
	PERFORM qzws_bench_fill(n, q);
	RETURN qzws_bench_flush();
END $$;
CREATE FUNCTION flushes_beside(n int, q bigint) RETURNS SETOF float8
LANGUAGE plpgsql AS $$
BEGIN
	FOR i IN 1..n LOOP
		RETURN NEXT flush_new(1, q + i);
		PERFORM pg_sleep(0.005);
	END LOOP;
END $$;
CREATE FUNCTION read_loop(secs float8) RETURNS int LANGUAGE plpgsql AS $$
DECLARE
	t0 timestamptz := clock_timestamp();
	reads int := 0;
BEGIN
	WHILE clock_timestamp() < t0 + secs * interval '1 s' LOOP
		PERFORM count(*) FROM qz_wait_states_data();
		reads := reads + 1;
	END LOOP;
	RETURN reads;
END $$;
});
		my $qid = 1_000_000_000;
		my %m;
		if ($max == 100_000)
		{
			for (1 .. $reps)
			{
				push @{ $m{merge1000} }, psql($node, "SELECT flush_new(1000, $qid)");
				$qid += 1000;
			}
		}
		my $n = psql($node, 'SELECT count(*) FROM qz_wait_states_data()');
		psql($node, 'SELECT flush_new(' . ($max - 1000 - $n) . ", $qid)");
		$qid += $max;
		$m{records} = psql($node, 'SELECT count(*) FROM qz_wait_states_data()');
		for (1 .. $reps)
		{
			my ($holds, $copied, $max_ms, $total_ms, $bytes) = split /\|/,
			  psql($node, "SELECT * FROM qzws_bench_copy(1000, $max, $entry_size)");
			push @{ $m{chunk_max} }, $max_ms;
			push @{ $m{chunk_total} }, $total_ms;
			@m{qw(holds copied chunk_bytes)} = ($holds, $copied, $bytes);
			my (undef, undef, $max10k) = split /\|/,
			  psql($node, "SELECT * FROM qzws_bench_copy(10000, $max, $entry_size)");
			push @{ $m{chunk10k_max} }, $max10k;
			my (undef, undef, $whole_ms, undef, $whole_bytes) = split /\|/,
			  psql($node, "SELECT * FROM qzws_bench_copy(0, $max, $entry_size)");
			push @{ $m{whole} }, $whole_ms;
			$m{whole_bytes} = $whole_bytes;
			push @{ $m{read} }, psql($node,
				q{SELECT * FROM qzws_bench_time('SELECT count(*) FROM qz_wait_states_data()', 1)});
		}
		$m{rows} = [ map { $m{read}[$_] - $m{chunk_total}[$_] } 0 .. $#{ $m{read} } ];

		# a reader in a loop for as long as the flushes take (200 x 5 ms
		# and their own time), and the flushes beside it
		my $secs = 3;
		my $reader = $node->background_psql('postgres');
		$reader->query_until(qr/reading/, "\\echo reading\nSELECT read_loop($secs);\n\\echo done\n");
		my @beside = split /\n/, psql($node, "SELECT * FROM flushes_beside(200, $qid)");
		$qid += 1000;
		my ($reads) = ($reader->query_until(qr/done/, '') =~ /^(\d+)$/m);
		$reader->quit;
		@m{qw(beside reads)} = (\@beside, $reads);

		for (1 .. $reps)
		{
			my ($ms, $passes) =
			  split(/\|/, psql($node, "SELECT * FROM qzws_bench_evict($max, $qid)"), -1);
			$qid += 5 * $max + 1;
			push @{ $m{evict} }, $ms if $passes ne '' && $passes == 1;
		}
		$r{$max} = \%m;
		stop_server($node);
	}
	return \%r;
}

sub report
{
	my ($r) = @_;
	my @l = (
		'',
		"### 7. Holds of the module's lock (ms, median [min, max] of $r->{reps} repeats; histograms on)",
		'',
		'| records | reader: longest hold, 1,000-entry chunks | reader: all its holds | reader: longest hold, 10,000-entry chunks | reader: one hold for the whole table | `qz_wait_states_data()` in all | forming the rows | reader\'s copy buffer, chunks / whole | a waiting flush beside a reader in a loop: median / 99th / max of 200 | eviction pass |',
		'|---|---|---|---|---|---|---|---|---|---|');
	for my $max (@{ $r->{sizes} })
	{
		my $m = $r->{$max} or next;
		my @b = sort { $a <=> $b } @{ $m->{beside} };
		push @l,
		  sprintf('| %d (%d holds) | %s | %s | %s | %s | %s | %s | %.2f / %.1f MB | %.3f / %.3f / %.3f (%d reads) | %s |',
			$m->{records}, $m->{holds}, spread('%.2f', @{ $m->{chunk_max} }),
			spread('%.2f', @{ $m->{chunk_total} }), spread('%.2f', @{ $m->{chunk10k_max} }),
			spread('%.2f', @{ $m->{whole} }),
			spread('%.1f', @{ $m->{read} }), spread('%.1f', @{ $m->{rows} }),
			$m->{chunk_bytes} / 1e6, $m->{whole_bytes} / 1e6,
			median(@b), $b[ int(0.99 * $#b) ], $b[-1], $m->{reads},
			spread('%.2f', @{ $m->{evict} }));
	}
	my ($m100) = $r->{100_000};
	push @l, '', sprintf('A flush merging 1,000 new keys (into a table of up to %d records): %s ms.',
		1000 * $r->{reps}, spread('%.3f', @{ $m100->{merge1000} }))
	  if $m100 && $m100->{merge1000};
	return @l;
}

1;
