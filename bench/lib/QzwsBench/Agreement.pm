# 8. Durations: what the module records for waits of known length, with
# the server's timer and with the time-stamp counter, against
# CLOCK_MONOTONIC read just outside the server's wait reporting in the same
# process; short waits spun on the clock, long ones slept, and the same
# with the process moved to another CPU inside every wait.
package QzwsBench::Agreement;

use strict;
use warnings;

use Time::HiRes qw(sleep time);

use QzwsBench::Servers;
use QzwsBench::Util;

sub run
{
	my ($n) = @_;
	say "== 8. durations against the system clock";
	my %srv = (system => new_server('agree_system', 'module'),
		tsc => new_server('agree_tsc', 'module-tsc'));
	my %r = (n => $n, rows => []);
	my $qid = 43_000_000_000;
	for my $timer (qw(system tsc))
	{
		my $node = $srv{$timer};
		start_server($node);
		psql($node, 'CREATE EXTENSION qz_wait_states');
		my $in_use = psql($node, 'SELECT timer FROM qz_wait_states_info');
		for my $ns (2_000, 50_000, 1_000_000, 20_000_000)
		{
			for my $migrate (0, 1)
			{
				check_deadline();
				$qid++;
				# long waits fewer times: about a second per case
				my $k = $ns >= 1_000_000 ? int($n / 20) : $n;
				my $clk = psql($node,
					"SELECT qzws_bench_agree($k, $ns, " . ($migrate ? 'true' : 'false') . ", $qid)");
				# the session publishes its waits as it exits
				my ($calls, $mod) = (0, 0);
				my $until = time + 60;
				while (time < $until)
				{
					($calls, $mod) = split /\|/, psql($node,
						"SELECT coalesce(sum(calls), 0), coalesce(sum(total_time), 0) FROM qz_wait_states_data() WHERE queryid = $qid AND wait_event = 'PgSleep'"
					);
					last if $calls >= $k;
					sleep(0.2);
				}
				die "agreement: $calls of $k waits published\n" unless $calls == $k;
				push @{ $r{rows} }, [ $in_use, $ns, $migrate, $mod * $n / $k, $clk * $n / $k ];
			}
		}
		stop_server($node);
	}
	return \%r;
}

1;
