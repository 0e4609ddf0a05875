# 2. Instructions per transaction under callgrind: every configuration's
# postmaster under callgrind, as many at once as there are slots of CPUs,
# each server and its pgbench client on the CPUs of its slot; one client
# per server, the same runs on each in step, from the same fresh data.  The
# pgbench scripts have a client's think time before each transaction and a
# round trip's pause before each further statement, so that the backend
# waits in ClientRead once per statement, as under a real client.  A run's
# figure is the dump of its own backend, found by the backend's pid from
# the server log and checked against the dump's header.
package QzwsBench::Callgrind;

use strict;
use warnings;

use Time::HiRes qw(sleep time);

use QzwsBench::Dumps;
use QzwsBench::Servers;
use QzwsBench::Util;

our @configs = qw(stock patched qid qid-aa module module-tsc
  stock-100 patched-100 qid-100 module-100 module-tsc-100);

# The configurations whose waits the module counts
our @modules = qw(module module-tsc module-100 module-tsc-100);
my %is_module = map { ($_ => 1) } @modules;

# The server's flush scheduling: the function of the patch that calls the
# flush hook from the server's statistics reporting, under its first name
# or under one that says what it does (e.g. CallWaitFlushHook).  The
# module's own functions are qzws_*.
my $flush_scheduling = qr/^(?!qzws_)(?:pgstat_report_wait_stats|\w*wait_?flush_?hook\w*)$/i;

# Functions whose inclusive counts are reported.
my $functions = qr/^(?:qzws_wait_start|qzws_wait_end|qzws_wait_flush|hash_search|GetCurrentTimestamp|clock_gettime|pgstat_report_stat|enable_timeout_after|disable_timeout|get_timeout_active|malloc|free|realloc)$/;

# Inclusive instructions of the module's hooks and of the server's flush
# scheduling in one callgrind file; the latter under the key "scheduling",
# with its name under "scheduling_name".
sub functions
{
	my ($file) = @_;
	my $out = run_client(600, 'callgrind_annotate', '--inclusive=yes', '--threshold=100', $file);
	my %fn;
	for (split /\n/, $out)
	{
		my ($n, $f) = annotated_function($_) or next;
		if ($f =~ $flush_scheduling || $f =~ $functions)
		{
			$fn{$f} = $n if $n > ($fn{$f} // 0);
		}
	}
	for my $f (grep { $_ =~ $flush_scheduling } keys %fn)
	{
		$fn{scheduling} += $fn{$f};
		$fn{scheduling_name} = $f;
	}
	return \%fn;
}

# The backend of the pgbench run tagged $tag: of the two connections that
# pgbench makes (the set-up one, closed before the client connects, and the
# client's), the one authorized last.
sub client_pid
{
	my ($node, $tag) = @_;
	open(my $fh, '<', $node->logfile) or die "cannot read " . $node->logfile . ": $!\n";
	my $pid;
	while (<$fh>)
	{
		$pid = $1 if /\[(\d+)\].*connection authorized: .*application_name=\Q$tag\E\b/;
	}
	die $node->name . ": no connection of $tag in the server log\n" unless $pid;
	return $pid;
}

# The complete dump of backend $pid of $node, written after $since: its
# header names that pid and the node's data directory, so a file of an
# earlier process with the same pid is not taken.  Returns its total.
sub dump_total
{
	my ($node, $file, $pid, $since) = @_;
	my @st = stat($file) or return undef;
	return undef if $st[9] < int($since);
	open(my $fh, '<', $file) or return undef;
	my ($hpid, $cmd, $total);
	while (my $line = <$fh>)
	{
		$hpid = $1 if !defined $hpid && $line =~ /^pid:\s*(\d+)/;
		$cmd = $1 if !defined $cmd && $line =~ /^cmd:\s*(.*)/;
		$total = $1 if $line =~ /^totals:\s+(\d+)/;
	}
	return undef unless defined $total;
	my $dir = $node->data_dir;
	die "$file: not the dump of backend $pid of " . $node->name . "\n"
	  unless defined $hpid && $hpid == $pid && defined $cmd && $cmd =~ /\Q$dir\E/;
	return $total;
}

# One pgbench run of $n transactions on every server of the group at once,
# each client on its slot's CPUs; returns, by configuration, the run's dump
# file and its instructions.
my $runs = 0;

sub bench_all
{
	my ($s, $group, $n, @args) = @_;
	my $tag = sprintf('qzws_bench_run_%d', ++$runs);
	my $since = time;
	run_clients(
		3600,
		map {
			[
				pinned(
					$s->{$_}{client},
					client_cmd(
						$s->{$_}{node}, 'pgbench', '-n', '-c', 1, '--random-seed=7', '-t', $n,
						@args, "dbname=postgres application_name=$tag"))
			]
		} @$group);
	my %r;
	for my $name (@$group)
	{
		my $node = $s->{$name}{node};
		my $pid = client_pid($node, $tag);
		my $file = "$s->{$name}{out}/callgrind.out.$pid";
		my $until = time + 120;
		my $total;
		# the dump is written as the backend exits, after the client ends
		until (defined($total = dump_total($node, $file, $pid, $since)))
		{
			die "$name: no complete $file after a run of $n transactions\n" if time > $until;
			sleep(0.5);
		}
		$r{$name} = [ $file, $total ];
	}
	return \%r;
}

# The waits of client backends that the module has published: all of
# them, and those in ClientRead.
sub module_waits
{
	my ($node) = @_;
	return [ split /\|/, psql($node, <<'EOF') ];
SELECT coalesce(sum(calls), 0), coalesce(sum(calls) FILTER (WHERE wait_event = 'ClientRead'), 0)
  FROM qz_wait_states_data() WHERE backend_type = 'client backend'
EOF
}

# $dir: where the callgrind files go; $slots: the CPU slots (core_slots);
# $sizes: by workload, the transactions of the warm-up and of each pair's
# two runs; $pairs per workload.
sub run
{
	my ($dir, $slots, $sizes, $pairs) = @_;
	say "== 2. instructions per transaction under callgrind ("
	  . scalar(@configs) . " configurations, " . scalar(@$slots) . " at once)";
	my %r = (sizes => $sizes, pairs => $pairs, slots => scalar(@$slots));
	my @todo = @configs;
	while (my @group = splice(@todo, 0, scalar @$slots))
	{
		my %s;
		for my $i (0 .. $#group)
		{
			my $name = $group[$i];
			# the log names each backend
			my $node = new_server("cg_$name", $name,
				$measure_conf . "log_connections = authorization\n");
			$s{$name} = {
				node => $node,
				out => "$dir/callgrind/$name",
				client => $slots->[$i]{client}
			};
			start_callgrind($node, $s{$name}{out}, $slots->[$i]{server});
			say "  $name: server on CPU $slots->[$i]{server}, client on $slots->[$i]{client}";
		}
		my @mods = grep { $is_module{$_} } @group;
		psql($s{$_}{node}, 'CREATE EXTENSION qz_wait_states') for @mods;
		run_clients(3600, map { [ pinned($s{$_}{client}, prewarm_cmd($s{$_}{node})) ] } @group);

		for my $wl (qw(sel tpcb))
		{
			my @args = script_args($wl eq 'sel' ? 'select' : 'tpcb');
			my ($nw, $ns, $nl) = @{ $sizes->{$wl} };
			my $d = $nl - $ns;
			check_deadline();
			say "  $wl: warm-up of $nw, then $pairs pair(s) of $ns and $nl transactions";
			bench_all(\%s, \@group, $nw, @args);
			for my $pair (1 .. $pairs)
			{
				check_deadline();
				my %w0 = map { ($_ => module_waits($s{$_}{node})) } @mods;
				my $r1 = bench_all(\%s, \@group, $ns, @args);
				my %w1 = map { ($_ => module_waits($s{$_}{node})) } @mods;
				my $r2 = bench_all(\%s, \@group, $nl, @args);
				my %w2 = map { ($_ => module_waits($s{$_}{node})) } @mods;
				for my $m (@mods)
				{
					my @per = map {
						(($w2{$m}[$_] - $w1{$m}[$_]) - ($w1{$m}[$_] - $w0{$m}[$_])) / $d
					} 0, 1;
					push @{ $r{$m}{$wl}{waits} }, $per[0];
					push @{ $r{$m}{$wl}{module_client_read} }, $per[1];
				}
				for my $name (@group)
				{
					push @{ $r{$name}{$wl}{instr} }, ($r2->{$name}[1] - $r1->{$name}[1]) / $d;
					my $c1 = hook_calls($r1->{$name}[0]);
					my $c2 = hook_calls($r2->{$name}[0]);
					my %per = map { ($_ => ($c2->{$_} - $c1->{$_}) / $d) } keys %$c2;
					push @{ $r{$name}{$wl}{client_read} }, $per{ClientRead};
					next unless $pair == 1;
					$r{$name}{$wl}{calls} = \%per if $is_module{$name};
					my $fn1 = functions($r1->{$name}[0]);
					my $fn2 = functions($r2->{$name}[0]);
					for my $f (keys %$fn2)
					{
						$r{$name}{$wl}{fn}{$f} =
						  $f eq 'scheduling_name'
						  ? $fn2->{$f}
						  : ($fn2->{$f} - ($fn1->{$f} // 0)) / $d;
					}
				}
			}
		}
		stop_server($s{$_}{node}) for @group;
	}
	return \%r;
}

1;
