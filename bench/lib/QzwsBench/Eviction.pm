# 5, continued. One eviction pass of the shared table: on a server whose
# qz_wait_states.max is the size, the table filled to exactly its maximum
# with distinct keys, the time of the flush that enters one new key, which
# sets off one pass.  A repeat counts only when the server's count of
# passes shows that the timed flush made one (another process's flush into
# the full table can come first).
package QzwsBench::Eviction;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

our @sizes = (10_000, 100_000, 1_000_000);

sub run
{
	my ($reps) = @_;
	say "== 5. one eviction pass at " . join(' / ', @sizes) . " records";
	my %r = (sizes => \@sizes, reps => $reps);
	for my $max (@sizes)
	{
		my $node = new_server("evict_$max", 'module', "qz_wait_states.max = $max\n");
		start_server($node);
		psql($node, 'CREATE EXTENSION qz_wait_states');
		# every repeat takes at most 5 * max + 1 new query ids
		my $qid = 1_000_000_000;
		for (1 .. $reps)
		{
			check_deadline();
			my ($ms, $passes) = split(/\|/, psql($node, "SELECT * FROM qzws_bench_evict($max, $qid)"), -1);
			$qid += 5 * $max + 1;
			if ($passes ne '' && $passes == 1) { push @{ $r{$max}{ms} }, $ms; }
			else
			{
				$r{$max}{unverified}++;
				say "  max $max: a repeat not counted: "
				  . ($passes eq '' ? 'the table could not be filled' : "$passes passes in the timed flush");
			}
		}
		stop_server($node);
	}
	return \%r;
}

1;
