# 1b. Nanoseconds per wait: a tight loop of the server's own wait reporting
# in a server function, beside a bare pair of clock_gettime(CLOCK_MONOTONIC)
# reads (the two reads a timed wait needs, none of a timer function's
# arithmetic) and the server's own pair of interval-timer reads with its
# conversion, taken in the same call.  Each server on a CPU of its own.
package QzwsBench::Waits;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

our @names = qw(stock patched module module-tsc);

# $slots: CPU slots; $n waits per call, $reps repeats interleaved across
# the servers.  Returns the figures and the running servers by name.
sub run
{
	my ($slots, $n, $reps) = @_;
	say "== 1b. nanoseconds per wait";
	my %srv;
	for my $i (0 .. $#names)
	{
		my $name = $names[$i];
		my $slot = $slots->[ $i % @$slots ];
		# with the settings of callgrind's servers, for the module's count
		# of waits at native speed (QzwsBench::NativeWaits)
		$srv{$name} = { node => new_server("ns_$name", $name, $measure_conf), slot => $slot };
		start_server($srv{$name}{node}, $slot->{server});
	}
	psql($srv{$_}{node}, 'CREATE EXTENSION qz_wait_states') for qw(module module-tsc);
	my %r = (names => \@names, n => $n, reps => $reps,
		cpus => { map { ($_ => $srv{$_}{slot}{server}) } @names });
	for my $rep (1 .. $reps)
	{
		check_deadline();
		my $rot = $rep % @names;
		for my $name (@names[ $rot .. $#names ], @names[ 0 .. $rot - 1 ])
		{
			my @v = split /\|/, psql($srv{$name}{node},
				"SELECT qzws_bench_clock_pair($n), qzws_bench_timer($n), qzws_bench_waits($n, 1), qzws_bench_waits($n, 1000), qzws_bench_clock_pair($n), qzws_bench_timer($n)"
			);
			my $pair = ($v[0] + $v[4]) / 2;
			push @{ $r{pair}{$name} }, $pair;
			push @{ $r{timer}{$name} }, ($v[1] + $v[5]) / 2;
			push @{ $r{ns}{$name}{1} }, $v[2];
			push @{ $r{ns}{$name}{1000} }, $v[3];
			# the ratio within one call, where load moves both alike
			push @{ $r{ratio}{$name}{1} }, $v[2] / $pair;
			push @{ $r{ratio}{$name}{1000} }, $v[3] / $pair;
		}
	}
	return (\%r, \%srv);
}

1;
