# 1a. Instructions per wait in the module's hooks, exactly: the tight loop
# of waits under callgrind (bench/callgrind_loop.sh), histograms on, with
# the system clock and with the time-stamp counter, 1 key and 1,000 keys.
package QzwsBench::Loop;

use strict;
use warnings;

use FindBin;

use QzwsBench::Servers;
use QzwsBench::Util;

# $release: the installation with the module; $dir: where the runs go;
# $cpu: the CPU to run on.  Returns per-wait instructions by timer and keys.
sub run
{
	my ($release, $dir, $cpu) = @_;
	say "== 1a. instructions per wait in a tight loop under callgrind";
	my %r;
	for my $timer (qw(system tsc))
	{
		check_deadline();
		my $out = run_client(
			1800,
			pinned(
				$cpu, "$FindBin::Bin/callgrind_loop.sh",
				$release, "$dir/loop-$timer",
				'qz_wait_states.track_histogram = on',
				"qz_wait_states.timer = $timer"));
		for my $keys (1, 1000)
		{
			my $label = $keys == 1 ? '1 key' : '1000 keys';
			$out =~ /^\Q$label\E:.*?per wait \(start \+ end\) \/ end calls: ([\d.]+)/m
			  or die "no figure for $label in the output of callgrind_loop.sh:\n$out\n";
			$r{$timer}{$keys} = $1;
		}
		$out =~ /^1 key:.*instructions start ([\d.]+) end ([\d.]+)/m
		  and $r{$timer}{split} = [ $1, $2 ];
	}
	return \%r;
}

1;
