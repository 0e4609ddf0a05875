# 2. Instructions per transaction under callgrind: every configuration's
# postmaster under callgrind, all at once (the counts do not depend on
# load); one pgbench client per server, the same runs on each in step.  A
# run's figure is the dump of its own backend, found by the backend's pid
# from the server log and checked against the dump's header.
package QzwsBench::Callgrind;

use strict;
use warnings;

use Time::HiRes qw(sleep time);

use QzwsBench::Dumps;
use QzwsBench::Servers;
use QzwsBench::Util;

our @configs = qw(stock patched stock-qid qid module module-tsc qid-100 module-100 pgss);

# The configurations whose waits the module counts
our @modules = qw(module module-tsc module-100);

use FindBin;
my $scripts = "$FindBin::Bin/scripts";

# The server's flush scheduling: the function of the patch that calls the
# flush hook from the server's statistics reporting, under its first name
# or under one that says what it does (e.g. CallWaitFlushHook).  The
# module's own functions are qzws_*.
my $flush_scheduling = qr/^(?!qzws_)(?:pgstat_report_wait_stats|\w*wait_?flush_?hook\w*)$/i;

# Functions whose inclusive counts are reported.
my $functions = qr/^(?:qzws_wait_start|qzws_wait_end|qzws_wait_flush|hash_search|GetCurrentTimestamp|clock_gettime|pgstat_report_stat|malloc|free|realloc)$/;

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

# One pgbench run of $n transactions on every server at once; returns, by
# configuration, the run's dump file and its instructions.
my $runs = 0;

sub bench_all
{
	my ($s, $n, @args) = @_;
	my $tag = sprintf('qzws_bench_run_%d', ++$runs);
	my $since = time;
	run_clients(
		3600,
		map {
			[
				client_cmd(
					$s->{$_}{node}, 'pgbench', '-n', '-c', 1, '--random-seed=7', '-t', $n,
					@args, "dbname=postgres application_name=$tag")
			]
		} @configs);
	my %r;
	for my $name (@configs)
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

# $dir: where the callgrind files go; $warm, $short, $long: transactions
# of the warm-up and of each pair's two runs; $pairs per workload.
sub run
{
	my ($dir, $warm, $short, $long, $pairs) = @_;
	say "== 2. instructions per transaction under callgrind ("
	  . scalar(@configs) . " configurations at once)";
	my %s;
	for my $name (@configs)
	{
		# Commits write their own WAL, reads are the backend's own and the
		# background writer stays idle, so that what a backend does depends
		# as little as possible on timing.  The log names each backend.
		my $node = new_server("cg_$name", $name,
			"synchronous_commit = on\nio_method = sync\nbgwriter_lru_maxpages = 0\nwal_writer_delay = 10s\nlog_connections = authorization\n"
		);
		$s{$name} = { node => $node, out => "$dir/callgrind/$name" };
		start_callgrind($node, $s{$name}{out});
	}
	psql($s{$_}{node}, 'CREATE EXTENSION qz_wait_states') for @modules;
	run_clients(3600, map { [ prewarm_cmd($s{$_}{node}) ] } @configs);

	my $waits = sub {
		my ($m) = @_;
		return psql($s{$m}{node},
			"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE backend_type = 'client backend'"
		);
	};
	my %r = (warm => $warm, short => $short, long => $long, pairs => $pairs);
	# the scan reads 100 MB per transaction: a few transactions do
	my %n = (
		scan => [ map { my $v = int($_ / 500); $v < 1 ? 1 : $v } $warm, $short, $long ]);
	$r{scan_counts} = $n{scan};
	for my $w ([ 'sel', '-S' ], ['tpcb'], [ 'scan', '-f', "$scripts/scan.sql" ])
	{
		my ($wl, @args) = @$w;
		my ($nw, $ns, $nl) = @{ $n{$wl} // [ $warm, $short, $long ] };
		my $d = $nl - $ns;
		check_deadline();
		bench_all(\%s, $nw, @args);
		for my $pair (1 .. $pairs)
		{
			check_deadline();
			my %w0 = map { ($_ => $waits->($_)) } @modules;
			my $r1 = bench_all(\%s, $ns, @args);
			my %w1 = map { ($_ => $waits->($_)) } @modules;
			my $r2 = bench_all(\%s, $nl, @args);
			my %w2 = map { ($_ => $waits->($_)) } @modules;
			push @{ $r{$_}{$wl}{waits} }, (($w2{$_} - $w1{$_}) - ($w1{$_} - $w0{$_})) / $d
			  for @modules;
			for my $name (@configs)
			{
				push @{ $r{$name}{$wl}{instr} }, ($r2->{$name}[1] - $r1->{$name}[1]) / $d;
				next unless $pair == 1;
				my $fn1 = functions($r1->{$name}[0]);
				my $fn2 = functions($r2->{$name}[0]);
				if (grep { $_ eq $name } @modules)
				{
					my $c1 = hook_calls($r1->{$name}[0]);
					my $c2 = hook_calls($r2->{$name}[0]);
					$r{$name}{$wl}{calls}{$_} = (($c2->{$_} // 0) - ($c1->{$_} // 0)) / $d
					  for qw(qzws_wait_start qzws_wait_end);
				}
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
	stop_server($s{$_}{node}) for @configs;
	return \%r;
}

1;
