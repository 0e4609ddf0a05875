# 2b. Waits per transaction at native speed, counted by the module, with the
# same pgbench scripts as under callgrind, the server on its slot's CPU and
# its client on the slot's others.  Under callgrind the same scripts should
# give the same counts; the report shows both.
package QzwsBench::NativeWaits;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

# $srv: the running module server and its slot.  Returns, by workload, the
# waits per transaction (all, ClientRead) and the counts by event.
sub run
{
	my ($srv) = @_;
	say "== 2b. waits per transaction at native speed";
	my $node = $srv->{node};
	my $cpus = $srv->{slot}{client};
	my %r;
	run_client(3600, pinned($cpus, prewarm_cmd($node)));
	for my $w ([ 'sel', 4000, 'select' ], [ 'tpcb', 1000, 'tpcb' ])
	{
		check_deadline();
		my ($wl, $n, $script) = @$w;
		my @pgbench = pinned($cpus,
			client_cmd($node, 'pgbench', '-n', '-c', 1, '--random-seed=7', '-t', $n,
				script_args($script), 'postgres'));
		run_client(600, @pgbench);    # warm-up
		psql($node, 'SELECT qz_wait_states_reset()');
		run_client(600, @pgbench);
		settle_clients($node);
		# every client backend's waits since the reset: the run's, and the
		# few of pgbench's set-up connection and of the reset's session
		my @v = split /\|/, psql($node, <<'EOF');
SELECT coalesce(sum(calls), 0), coalesce(sum(calls) FILTER (WHERE wait_event = 'ClientRead'), 0),
       coalesce(string_agg(wait_event_type || ':' || wait_event || ' ' || calls, ', ' ORDER BY calls DESC), '')
  FROM (SELECT wait_event_type, wait_event, sum(calls) AS calls
          FROM qz_wait_states_data() WHERE backend_type = 'client backend'
         GROUP BY 1, 2) e
EOF
		$r{$wl} = { all => $v[0] / $n, client_read => $v[1] / $n, events => $v[2], n => $n };
	}
	return \%r;
}

1;
