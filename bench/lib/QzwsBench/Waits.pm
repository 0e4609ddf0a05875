# 1. Nanoseconds per wait: a tight loop of the server's own wait reporting
# in a server function, beside the two timer reads that a timed wait needs,
# taken in the same call.
package QzwsBench::Waits;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

# $srv: running servers by configuration (stock, patched, module,
# module-tsc); $n waits
# per call, $reps repeats interleaved across the servers.
sub run
{
	my ($srv, $n, $reps) = @_;
	say "== 1. cost per wait";
	my @names = qw(stock patched module module-tsc);
	my %r = (names => \@names, n => $n, reps => $reps);
	for my $rep (1 .. $reps)
	{
		check_deadline();
		my $rot = $rep % @names;
		my @order = (@names[ $rot .. $#names ], @names[ 0 .. $rot - 1 ]);
		for my $name (@order)
		{
			my @v = split /\|/, psql($srv->{$name},
				"SELECT qzws_bench_timer($n), qzws_bench_waits($n, 1), qzws_bench_waits($n, 1000), qzws_bench_timer($n)"
			);
			my $t = ($v[0] + $v[3]) / 2;
			push @{ $r{timer}{$name} }, $t;
			push @{ $r{ns}{$name}{1} }, $v[1];
			push @{ $r{ns}{$name}{1000} }, $v[2];
			# the ratio within one call, where load moves both alike
			push @{ $r{ratio}{$name}{1} }, $v[1] / $t;
			push @{ $r{ratio}{$name}{1000} }, $v[2] / $t;
		}
	}
	return \%r;
}

1;
