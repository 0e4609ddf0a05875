# 2b. Waits per transaction at native speed: under callgrind the backend is
# so slow that the client's next statement is often there before the
# backend would wait for it, so fewer ClientRead waits are timed than
# natively.  The report multiplies these by callgrind's cost per wait.
package QzwsBench::NativeWaits;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

# $node: the running module server.  Returns waits per transaction by
# workload.
sub run
{
	my ($node) = @_;
	say "== 2b. waits per transaction at native speed";
	my %r;
	prewarm($node);
	for my $w ([ 'sel', 4000, '-S' ], [ 'tpcb', 2000 ])
	{
		check_deadline();
		my ($wl, $n, @args) = @$w;
		my @pgbench = client_cmd($node, 'pgbench', '-n', '-c', 1, '--random-seed=7', '-t', $n,
			@args, 'postgres');
		run_client(600, @pgbench);    # warm-up
		psql($node, 'SELECT qz_wait_states_reset()');
		run_client(600, @pgbench);
		settle_clients($node);
		my $calls = psql($node,
			"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE backend_type = 'client backend'"
		);
		$r{$wl} = $calls / $n;
	}
	return \%r;
}

1;
