#!/usr/bin/perl
# Runs the benchmarks of qz_wait_states and prints one table; started by
# bench/run.sh, which builds and installs the servers first.
#
# Configurations, all from the same PostgreSQL source:
#   stock    the stock server
#   patched  the patched server, without the module
#   qid      the patched server with compute_query_id = on (query ids alone)
#   module   the patched server with qz_wait_states preloaded
#   pgss     the stock server with pg_stat_statements preloaded
# Throughput is compared by ratios of runs interleaved in the same
# invocation, with qid run twice per round for the A/A noise floor;
# instructions per transaction come from callgrind, which is exact.
use strict;
use warnings;

use File::Path qw(make_path remove_tree);
use Getopt::Long;
use IO::Socket::INET;
use List::Util qw(max min sum);
use POSIX qw(WNOHANG);
use Time::HiRes qw(sleep time);

my ($dir, $release, $stock, $quick);
my $only = 'callgrind,waits,sql,throughput';
GetOptions(
	'dir=s' => \$dir,
	'release=s' => \$release,
	'stock=s' => \$stock,
	'quick' => \$quick,
	'only=s' => \$only) or die "usage: bench.pl --dir D --release P --stock P [--quick]\n";
die "bench.pl: --dir, --release and --stock are required\n"
  unless $dir && $release && $stock;

# Sizes of each measurement.  A full run takes about 35 minutes, a quick
# one a few; both bound every server start and client run in time.
my %P = $quick
  ? (
	cg_warm => 1000,
	cg_short => 500,
	cg_long => 1000,
	cg_pairs => 1,
	wait_n => 1_000_000,
	wait_reps => 3,
	tp_rounds => 2,
	tp_secs => 3,
	tp_cases => [qw(sel-32 tpcb-32 contention flush-200)],
	sql_reps => 3)
  : (
	cg_warm => 4000,
	cg_short => 2000,
	cg_long => 4000,
	cg_pairs => 3,
	wait_n => 4_000_000,
	wait_reps => 7,
	tp_rounds => 5,
	tp_secs => 5,
	tp_cases => [
		qw(sel-1 sel-8 sel-32 sel-64 tpcb-1 tpcb-8 tpcb-32 tpcb-64 contention flush-200)
	],
	sql_reps => 5);
my $scale = 10;    # 160 MB of data in 256 MB of shared buffers

# Each throughput case: pgbench arguments, clients, database.
my %tp_case = (
	(map { ("sel-$_" => { args => ['-S'], clients => $_, db => 'postgres' }) } 1, 8, 32, 64),
	(map { ("tpcb-$_" => { args => [], clients => $_, db => 'postgres' }) } 1, 8, 32, 64),
	# TPC-B-like at scale 1: every client updates one of the same 10 tellers
	# and one branch, so heavy-weight and LWLock waits are frequent
	'contention' => { args => [], clients => 64, db => 'contention' },
	# many connections, each flushing its waits about once a second
	'flush-200' => { args => ['-S'], clients => 200, db => 'postgres' },
);

my $preload_module = "shared_preload_libraries = 'qz_wait_states'\n";
my %config = (
	stock => { bin => $stock, conf => '' },
	patched => { bin => $release, conf => '' },
	qid => { bin => $release, conf => "compute_query_id = on\n" },
	module => { bin => $release, conf => $preload_module },
	pgss => { bin => $stock, conf => "shared_preload_libraries = 'pg_stat_statements'\n" },
	# for callgrind only: the query ids on the stock server, so that
	# pg_stat_statements' own cost is taken on the same build
	'stock-qid' => { bin => $stock, conf => "compute_query_id = on\n" },
);
my @tp_configs = qw(stock patched qid module pgss);

my $deadline = time + ($quick ? 20 * 60 : 80 * 60);
my @report;        # lines of the final table
my %cg;            # per workload: module's instructions per wait and per tx
my %servers;       # running servers, stopped at exit

sub say { print STDERR "@_\n"; }

sub check_deadline
{
	die "bench.pl: past the time bound of this run; stopping\n" if time > $deadline;
}

# Run a command and return its standard output; die on failure.
sub run
{
	my @cmd = @_;
	open(my $fh, '-|', @cmd) or die "cannot run $cmd[0]: $!\n";
	local $/;
	my $out = <$fh> // '';
	close($fh) or die "failed ($?): @cmd\n$out\n";
	return $out;
}

# Run a command with a time limit; returns its output, dies on failure.
sub run_timed
{
	my ($limit, @cmd) = @_;
	my $out = '';
	my $pid = open(my $fh, '-|') // die "fork: $!\n";
	if ($pid == 0)
	{
		open(STDERR, '>&', \*STDOUT);
		exec(@cmd) or die "exec $cmd[0]: $!\n";
	}
	my $ok = eval {
		local $SIG{ALRM} = sub { die "timeout\n" };
		alarm($limit);
		local $/;
		$out = <$fh> // '';
		alarm(0);
		1;
	};
	if (!$ok)
	{
		kill('TERM', $pid);
		close($fh);
		die "timed out after ${limit}s: @cmd\n";
	}
	close($fh) or die "failed ($?): @cmd\n$out\n";
	return $out;
}

sub free_port
{
	for (1 .. 200)
	{
		my $port = 20000 + int(rand(20000));
		my $sock = IO::Socket::INET->new(
			LocalAddr => '127.0.0.1',
			LocalPort => $port,
			Proto => 'tcp',
			ReuseAddr => 0);
		next unless $sock;
		close($sock);
		return $port unless grep { $_->{port} == $port } values %servers;
	}
	die "no free port\n";
}

sub psql
{
	my ($s, $sql, $db) = @_;
	# several statements in one session: one -c each
	my @c = map { ('-c', $_) } ref $sql ? @$sql : ($sql);
	return run_timed(600, "$s->{bin}/bin/psql", '-X', '-At', '-q', '-h', '127.0.0.1',
		'-p', $s->{port}, '-d', $db // 'postgres', '-v', 'ON_ERROR_STOP=1', @c);
}

# A data directory from the template, for configuration $name.
sub make_server
{
	my ($id, $name, $extra_conf) = @_;
	my $c = $config{$name};
	my $data = "$dir/data/$id";
	remove_tree($data);
	make_path("$dir/data");
	run('cp', '-a', "$dir/template", $data);
	my $port = free_port();
	open(my $fh, '>>', "$data/postgresql.conf") or die;
	print $fh "port = $port\n$c->{conf}" . ($extra_conf // '');
	close($fh);
	return { id => $id, name => $name, bin => $c->{bin}, data => $data, port => $port };
}

sub wait_ready
{
	my ($s, $limit) = @_;
	my $until = time + $limit;
	while (time < $until)
	{
		# ready, and ours: another server could hold the port
		if (system("$s->{bin}/bin/pg_isready", '-q', '-h', '127.0.0.1', '-p', $s->{port},
				'-t', '5') == 0)
		{
			open(my $fh, '<', "$s->{data}/postmaster.pid")
			  or die "server $s->{id}: another server answers on port $s->{port}\n";
			my $pid = <$fh>;
			chomp $pid;
			die "server $s->{id}: another server answers on port $s->{port}\n"
			  if $s->{pid} && $pid != $s->{pid};
			return;
		}
		die "server $s->{id} exited during start; see $s->{data}/log\n"
		  if $s->{pid} && waitpid($s->{pid}, WNOHANG) == $s->{pid};
		sleep(0.5);
	}
	die "server $s->{id} not ready after ${limit}s; see $s->{data}/log\n";
}

# Start a server, optionally under callgrind with every process traced.
sub start_server
{
	my ($s, @valgrind) = @_;
	my $pid = fork() // die "fork: $!\n";
	if ($pid == 0)
	{
		open(STDOUT, '>', "$s->{data}/log") or die;
		open(STDERR, '>&', \*STDOUT);
		exec(@valgrind, "$s->{bin}/bin/postgres", '-D', $s->{data}) or die "exec: $!\n";
	}
	$s->{pid} = $pid;
	$servers{ $s->{id} } = $s;
	wait_ready($s, @valgrind ? 300 : 60);
}

sub stop_server
{
	my ($s) = @_;
	return unless $servers{ $s->{id} };
	system("$s->{bin}/bin/pg_ctl", '-D', $s->{data}, '-m', 'fast', '-w', '-t', '300',
		'stop') == 0
	  or kill('QUIT', $s->{pid});
	waitpid($s->{pid}, 0);
	delete $servers{ $s->{id} };
}

END
{
	stop_server($_) for values %servers;
}
$SIG{INT} = $SIG{TERM} = sub { die "interrupted\n" };

sub median
{
	my @v = sort { $a <=> $b } @_;
	return undef unless @v;
	return @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2;
}

# "median [min-max]" of a list, with a format for each figure.
sub spread
{
	my ($fmt, @v) = @_;
	return 'n/a' unless @v;
	return sprintf("$fmt [$fmt-$fmt]", median(@v), min(@v), max(@v));
}

sub pgbench_tps
{
	my ($s, $db, $secs, $clients, @args) = @_;
	my $out = run_timed(
		$secs + 120, "$s->{bin}/bin/pgbench", '-h', '127.0.0.1', '-p', $s->{port},
		'-c', $clients, '-j', min($clients, 8), '-T', $secs, @args, $db);
	$out =~ /tps = ([\d.]+) \(without initial connection time\)/
	  or die "no tps in pgbench output:\n$out\n";
	return $1;
}

#
# Template data: pgbench tables at scale $scale in "postgres" and at scale 1
# in "contention", and the benchmark helper extension.
#
sub make_template
{
	remove_tree("$dir/template", "$dir/data");
	run("$release/bin/initdb", '-D', "$dir/template", '-A', 'trust', '-N', '-E', 'UTF8',
		'--locale=C');
	open(my $fh, '>>', "$dir/template/postgresql.conf") or die;
	print $fh <<'EOF';
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
max_connections = 250
shared_buffers = 256MB
huge_pages = off
fsync = off
synchronous_commit = off
full_page_writes = off
autovacuum = off
checkpoint_timeout = 30min
max_wal_size = 8GB
log_min_messages = warning
EOF
	close($fh);
	my $t = { id => 'template', bin => $release, data => "$dir/template", port => free_port() };
	open($fh, '>>', "$dir/template/postgresql.conf") or die;
	print $fh "port = $t->{port}\n";
	close($fh);
	start_server($t);
	my @pgb = ("$release/bin/pgbench", '-h', '127.0.0.1', '-p', $t->{port}, '-i', '-q');
	run_timed(600, @pgb, '-s', $scale, 'postgres');
	psql($t, 'CREATE DATABASE contention');
	run_timed(600, @pgb, '-s', 1, 'contention');
	psql($t, 'CREATE EXTENSION qzws_bench');
	psql($t, 'CHECKPOINT');
	stop_server($t);
	# the template's own port is replaced by each copy's
	my $conf = run('grep', '-v', '^port = ', "$dir/template/postgresql.conf");
	open($fh, '>', "$dir/template/postgresql.conf") or die;
	print $fh $conf;
	close($fh);
}

# Every page of the pgbench tables into shared buffers: an index scan in
# the backend itself, since a large sequential scan keeps to a small ring.
sub prewarm
{
	my ($s) = @_;
	psql($s,
		[
			'SET enable_seqscan = off',
			'SET max_parallel_workers_per_gather = 0',
			'SELECT sum(abalance) FROM pgbench_accounts WHERE aid > 0',
			'SELECT sum(bbalance) FROM pgbench_branches WHERE bid > 0',
			'SELECT sum(tbalance) FROM pgbench_tellers WHERE tid > 0'
		]);
}

#
# 2. Instructions per transaction under callgrind.
#
sub callgrind_total
{
	my ($file) = @_;
	open(my $fh, '<', $file) or return undef;
	while (my $line = <$fh>)
	{
		return $1 if $line =~ /^(?:summary|totals):\s+(\d+)/;
	}
	return undef;
}

# Inclusive instructions of the module's hooks and of the server's flush
# entry in one callgrind file.
sub callgrind_functions
{
	my ($s, $file) = @_;
	my $out = run('callgrind_annotate', '--inclusive=yes', '--threshold=100', $file);
	my %fn;
	for (split /\n/, $out)
	{
		next
		  unless /^\s*([\d,]+)\s.*?:(qzws_wait_start|qzws_wait_end|qzws_wait_flush|pgstat_report_wait_stats|hash_search|GetCurrentTimestamp|clock_gettime|pgstat_report_stat)\b/;
		my ($n, $f) = ($1, $2);
		$n =~ s/,//g;
		$fn{$f} += $n;
	}
	return \%fn;
}

# One configuration under callgrind; writes its figures to $result.
sub callgrind_config
{
	my ($name, $result) = @_;
	# Commits write their own WAL, reads are the backend's own and the
	# background writer stays idle, so that what a backend does depends as
	# little as possible on timing.
	my $s = make_server("cg-$name", $name,
		"synchronous_commit = on\nio_method = sync\nbgwriter_lru_maxpages = 0\nwal_writer_delay = 10s\n"
	);
	my $out = "$dir/callgrind/$name";
	remove_tree($out);
	make_path($out);
	start_server($s, 'valgrind', '--tool=callgrind', '--trace-children=yes',
		"--callgrind-out-file=$out/callgrind.out.%p", '--quiet');
	psql($s, 'CREATE EXTENSION qz_wait_states') if $name eq 'module';

	# warm caches; then wait for that backend's file, the largest so far
	prewarm($s);
	for (1 .. 600)
	{
		last if grep { (callgrind_total($_) // 0) > 300_000_000 } glob("$out/callgrind.out.*");
		sleep(0.5);
	}
	my %seen = map { $_ => 1 } glob("$out/callgrind.out.*");

	# The backend of one pgbench run: the largest of the files that appear
	# once it has exited (pgbench's own set-up connection makes another).
	my $bench = sub {
		my ($n, @args) = @_;
		run_timed(3600, "$s->{bin}/bin/pgbench", '-h', '127.0.0.1', '-p', $s->{port},
			'-n', '-c', 1, '--random-seed=7', '-t', $n, @args, 'postgres');
		my ($best, $best_n);
		my $until = time + 120;
		while (time < $until)
		{
			my @new = grep { !$seen{$_} } glob("$out/callgrind.out.*");
			my @done = grep { defined callgrind_total($_) } @new;
			if (@new && @done == @new)
			{
				for my $f (@done)
				{
					my $t = callgrind_total($f);
					($best, $best_n) = ($f, $t) if !defined $best_n || $t > $best_n;
				}
				# the run's own file: more than a connection's start and exit
				# (about 26 M) and 40 k per transaction; a late file of an
				# earlier connection is smaller
				last if $best_n > 30_000_000 + $n * 40_000;
			}
			sleep(0.5);
		}
		die "no callgrind file for a run of $n transactions\n" unless $best;
		$seen{$_} = 1 for glob("$out/callgrind.out.*");
		return ($best, $best_n);
	};
	my $waits = sub {
		return 0 unless $name eq 'module';
		my $v = psql($s,
			"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE backend_type = 'client backend'"
		);
		chomp $v;
		return $v;
	};

	open(my $fh, '>', $result) or die;
	for my $w (['sel', '-S'], ['tpcb'])
	{
		my ($wl, @args) = @$w;
		$bench->($P{cg_warm}, @args);
		for my $pair (1 .. $P{cg_pairs})
		{
			my $w0 = $waits->();
			my ($f1, $i1) = $bench->($P{cg_short}, @args);
			my $w1 = $waits->();
			my ($f2, $i2) = $bench->($P{cg_long}, @args);
			my $w2 = $waits->();
			my $d = $P{cg_long} - $P{cg_short};
			printf $fh "%s %d instr %.1f\n", $wl, $pair, ($i2 - $i1) / $d;
			printf $fh "%s %d waits %.3f\n", $wl, $pair,
			  (($w2 - $w1) - ($w1 - $w0)) / $d;
			if ($pair == 1)
			{
				my $fn1 = callgrind_functions($s, $f1);
				my $fn2 = callgrind_functions($s, $f2);
				for my $f (sort keys %$fn2)
				{
					printf $fh "%s fn %s %.1f\n", $wl, $f,
					  ($fn2->{$f} - ($fn1->{$f} // 0)) / $d;
				}
			}
		}
	}
	close($fh);
	stop_server($s);
}

sub bench_callgrind
{
	my @names = qw(stock patched stock-qid qid module pgss);
	my %pid;
	say "== instructions per transaction under callgrind (" . scalar(@names)
	  . " configurations at once)";
	for my $name (@names)
	{
		my $pid = fork() // die "fork: $!\n";
		if ($pid == 0)
		{
			%servers = ();
			srand($$ ^ time);    # or every child picks the same ports
			my $ok = eval { callgrind_config($name, "$dir/callgrind/$name.txt"); 1 };
			if (!$ok)
			{
				print STDERR "callgrind $name: $@";
				stop_server($_) for values %servers;
				POSIX::_exit(1);
			}
			POSIX::_exit(0);
		}
		$pid{$pid} = $name;
		make_path("$dir/callgrind");
	}
	my $failed = 0;
	while (%pid)
	{
		my $pid = waitpid(-1, 0);
		last if $pid < 0;
		$failed++ if $?;
		delete $pid{$pid};
	}
	die "callgrind runs failed\n" if $failed;

	my %r;
	for my $name (@names)
	{
		open(my $fh, '<', "$dir/callgrind/$name.txt") or die;
		while (my $line = <$fh>)
		{
			my @f = split ' ', $line;
			if ($f[1] eq 'fn') { $r{$name}{ $f[0] }{fn}{ $f[2] } = $f[3]; }
			else { $r{$name}{ $f[0] }{ $f[2] }[ $f[1] - 1 ] = $f[3]; }
		}
	}

	push @report, '', '### 2. Instructions per transaction (callgrind, one backend, pgbench -c 1 --random-seed=7)', '',
	  sprintf('Per transaction: difference of a run of %d and one of %d transactions after a warm-up of %d, %d pair(s) per workload; ratios pair by pair (same fresh data in every configuration).',
		$P{cg_long}, $P{cg_short}, $P{cg_warm}, $P{cg_pairs}), '',
	  '| workload | configuration | instructions/tx (per pair) | against | difference/tx | difference | target |',
	  '|---|---|---|---|---|---|---|';
	my @cmp = (
		['stock', undef, ''],
		['patched', 'stock', 'within 0.05 %'],
		['stock-qid', 'stock', ''],
		['qid', 'patched', ''],
		['module', 'qid', 'at most +0.4 %'],
		['pgss', 'stock-qid', '(reference: its cost beyond query ids)'],
		['pgss', 'stock', ''],
	);
	for my $wl (qw(sel tpcb))
	{
		for my $c (@cmp)
		{
			my ($a, $b, $target) = @$c;
			my @ia = @{ $r{$a}{$wl}{instr} };
			my $row = sprintf('| %s | %s | %s |', $wl eq 'sel' ? 'select-only' : 'TPC-B-like',
				$a, join(' / ', map { sprintf('%.0f', $_) } @ia));
			if ($b)
			{
				my @ib = @{ $r{$b}{$wl}{instr} };
				my @d = map { $ia[$_] - $ib[$_] } 0 .. $#ia;
				my @p = map { 100 * $d[$_] / $ib[$_] } 0 .. $#ia;
				$row .= sprintf(' %s | %s | %s | %s |', $b, spread('%+.0f', @d),
					spread('%+.3f %%', @p), $target);
			}
			else { $row .= ' | | | |'; }
			push @report, $row;
		}
		my @waits = @{ $r{module}{$wl}{waits} };
		my @d = map { $r{module}{$wl}{instr}[$_] - $r{qid}{$wl}{instr}[$_] } 0 .. $#waits;
		my $fn = $r{module}{$wl}{fn};
		# the hooks' own instructions per wait (pair 1), and what the
		# module adds per transaction besides: the flush hook's call, its
		# rate limit and the flushes themselves
		my $hooks = ($fn->{qzws_wait_start} // 0) + ($fn->{qzws_wait_end} // 0);
		my $per_wait = $waits[0] > 0 ? $hooks / $waits[0] : 0;
		my $fixed = ($fn->{pgstat_report_wait_stats} // 0)
		  - ($r{patched}{$wl}{fn}{pgstat_report_wait_stats} // 0);
		$cg{$wl} = { per_wait => $per_wait, fixed => $fixed, qid => median(@{ $r{qid}{$wl}{instr} }) };
		push @report,
		  sprintf('| %s | module: waits counted/tx %s; instructions/tx in qzws_wait_start %.0f, qzws_wait_end %.0f, qzws_wait_flush %.0f; per timed wait: %.0f in the two hooks, %s as (module - qid) / waits | | | | | |',
			$wl eq 'sel' ? 'select-only' : 'TPC-B-like',
			spread('%.2f', @waits), $fn->{qzws_wait_start} // 0, $fn->{qzws_wait_end} // 0,
			$fn->{qzws_wait_flush} // 0, $per_wait,
			spread('%.0f', map { $waits[$_] > 0 ? $d[$_] / $waits[$_] : 0 } 0 .. $#waits));
		push @report,
		  sprintf('| %s | patched: pgstat_report_wait_stats/tx %.0f; module: pgstat_report_wait_stats/tx %.0f (the flush hook and its rate limit) | | | | | |',
			$wl eq 'sel' ? 'select-only' : 'TPC-B-like',
			$r{patched}{$wl}{fn}{pgstat_report_wait_stats} // 0,
			$r{module}{$wl}{fn}{pgstat_report_wait_stats} // 0);
	}
}

#
# 1. Nanoseconds per wait, in a tight loop in the server.
#
sub bench_waits
{
	my ($srv) = @_;
	say "== cost per wait";
	my (%ns, %timer, %ratio);
	my @names = qw(stock patched module);
	for my $rep (1 .. $P{wait_reps})
	{
		check_deadline();
		my @order = (@names[ $rep % 3 .. 2 ], @names[ 0 .. $rep % 3 - 1 ]);
		for my $name (@order)
		{
			my $n = $P{wait_n};
			my $v = psql($srv->{$name},
				"SELECT qzws_bench_timer($n), qzws_bench_waits($n, 1), qzws_bench_waits($n, 1000), qzws_bench_timer($n)"
			);
			chomp $v;
			my @v = split /\|/, $v;
			my $t = ($v[0] + $v[3]) / 2;
			push @{ $timer{$name} }, $t;
			push @{ $ns{$name}{1} }, $v[1];
			push @{ $ns{$name}{1000} }, $v[2];
			# the ratio within one call, where load moves both alike
			push @{ $ratio{$name}{1} }, $v[1] / $t;
			push @{ $ratio{$name}{1000} }, $v[2] / $t;
		}
	}
	push @report, '', "### 1. Cost per wait (tight loop of pgstat_report_wait_start/end in a server function, $P{wait_n} waits, $P{wait_reps} interleaved repeats)", '',
	  '| server | keys | ns/wait median [min-max] | two timer reads, same process, ns | wait / timer reads, per call | against stock (medians), ns | target |',
	  '|---|---|---|---|---|---|---|';
	my $stock1 = median(@{ $ns{stock}{1} });
	for my $name (@names)
	{
		for my $k ($name eq 'module' ? (1, 1000) : (1))
		{
			my $m = median(@{ $ns{$name}{$k} });
			my $target =
				$name eq 'patched' ? 'within 1 ns of stock'
			  : $name eq 'module' ? 'at most 1.5 x timer reads'
			  : '';
			push @report, sprintf('| %s | %d | %s | %s | %s | %+.2f | %s |',
				$name, $k, spread('%.2f', @{ $ns{$name}{$k} }), spread('%.1f', @{ $timer{$name} }),
				spread('%.2f', @{ $ratio{$name}{$k} }), $m - $stock1, $target);
		}
	}
}

# Wait until the clients' backends have gone and flushed at exit: a
# backend leaves pg_stat_activity before its last flush, so also until the
# module's count of client waits stops moving.
sub settle_clients
{
	my ($s) = @_;
	for (1 .. 120)
	{
		last if psql($s,
			"SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'") == 1;
		sleep(0.25);
	}
	my $last = -1;
	for (1 .. 20)
	{
		my $v = psql($s, 'SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data()');
		chomp $v;
		last if $v == $last;
		$last = $v;
		sleep(0.5);
	}
}

#
# Waits per transaction at native speed: under callgrind the backend is so
# slow that the client's next statement is often there before the backend
# would wait for it, so fewer ClientRead waits are timed than natively.
#
sub bench_native_waits
{
	my ($s) = @_;
	say "== waits per transaction at native speed";
	my @rows;
	prewarm($s);
	for my $w ([ 'sel', 4000, '-S' ], [ 'tpcb', 2000 ])
	{
		my ($wl, $n, @args) = @$w;
		my @pgbench = ("$s->{bin}/bin/pgbench", '-h', '127.0.0.1', '-p', $s->{port}, '-n',
			'-c', 1, '--random-seed=7', '-t', $n, @args, 'postgres');
		run_timed(600, @pgbench);    # warm-up
		psql($s, 'SELECT qz_wait_states_reset()');
		run_timed(600, @pgbench);
		settle_clients($s);
		my $calls = psql($s,
			"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE backend_type = 'client backend'"
		);
		chomp $calls;
		my $wpt = $calls / $n;
		my $c = $cg{$wl};
		my $row = sprintf('| %s | %.2f |', $wl eq 'sel' ? 'select-only' : 'TPC-B-like', $wpt);
		if ($c)
		{
			my $add = $c->{per_wait} * $wpt + $c->{fixed};
			$row .= sprintf(' %.0f x %.2f + %.0f = %.0f | %+.3f %% | at most +0.4 %% |',
				$c->{per_wait}, $wpt, $c->{fixed}, $add, 100 * $add / $c->{qid});
		}
		else { $row .= ' n/a | n/a | |'; }
		push @rows, $row;
	}
	push @report, '',
	  '### 2b. The module per transaction at native speed (pgbench -c 1, waits counted by the module, times the instructions per wait and per transaction from callgrind)',
	  '', '| workload | waits/tx natively | instructions/tx added (per wait x waits + flush call) | against qid | target |',
	  '|---|---|---|---|---|', @rows;
}

#
# 5 and 6. The SQL side and memory.
#
sub shmem_total
{
	my ($s) = @_;
	my $v = psql($s,
		"SELECT sum(allocated_size), coalesce(sum(allocated_size) FILTER (WHERE name = 'qz_wait_states hash'), 0) FROM pg_shmem_allocations WHERE name IS NOT NULL"
	);
	chomp $v;
	return split /\|/, $v;
}

sub count_shared
{
	my ($s) = @_;
	my $v = psql($s, 'SELECT count(*) FROM qz_wait_states_data()');
	chomp $v;
	return $v;
}

my $next_qid = 1_000_000_000;

# Fill the shared table with n more keys, flushed at once; returns the
# flush's time in ms.
sub fill_shared
{
	my ($s, $n) = @_;
	return 0 if $n <= 0;
	my $v = psql($s, "SELECT qzws_bench_fill($n, $next_qid), qzws_bench_flush()");
	$next_qid += $n;
	chomp $v;
	return (split /\|/, $v)[1];
}

sub bench_sql
{
	say "== the SQL side and memory";
	my $s100 = make_server('sql-100k', 'module', "qz_wait_states.max = 100000\n");
	my $s10 = make_server('sql-10k', 'module', "qz_wait_states.max = 10000\n");
	my $bare = make_server('sql-none', 'patched');
	start_server($_) for $s100, $s10, $bare;
	psql($_, 'CREATE EXTENSION qz_wait_states') for $s100, $s10;

	my %r;
	my $reps = $P{sql_reps};
	my $time_query = sub {
		my ($s, $sql, $n) = @_;
		my $v = psql($s, "SELECT * FROM qzws_bench_time(\$q\$$sql\$q\$, $n)");
		return split /\n/, $v;
	};

	# data() and reset at 10,000 records
	fill_shared($s100, 10_000);
	$r{n10k} = count_shared($s100);
	$r{data10k} = [ $time_query->($s100, 'SELECT count(*) FROM qz_wait_states_data()', $reps) ];
	for (1 .. $reps)
	{
		fill_shared($s100, 10_000 - count_shared($s100));
		push @{ $r{reset10k} }, $time_query->($s100, 'SELECT qz_wait_states_reset()', 1);
	}
	# data() at 100,000 (less a few, so that no stray key of the session
	# sets off an eviction), and the flush that brings the table there
	fill_shared($s100, 10_000 - count_shared($s100));
	$r{n10k_before90k} = count_shared($s100);
	$r{flush90k} = fill_shared($s100, 100_000 - 10 - count_shared($s100));
	$r{n100k} = count_shared($s100);
	$r{data100k} = [ $time_query->($s100, 'SELECT count(*) FROM qz_wait_states_data()', $reps) ];

	# one eviction pass of a full table
	for my $c ([ $s10, 10_000 ], [ $s100, 100_000 ])
	{
		my ($s, $max) = @$c;
		for (1 .. $reps)
		{
			check_deadline();
			my $q = $next_qid;
			$next_qid += $max + 1;
			my $v = psql($s, "SELECT * FROM qzws_bench_evict($max, $q)");
			chomp $v;
			my ($ms, $before, $after) = split /\|/, $v;
			if ($before == $max && $after == $max - $max * 5 / 100 + 1)
			{
				push @{ $r{"evict$max"} }, $ms;
			}
			else
			{
				$r{"evict_unverified$max"}++;
			}
		}
	}

	# memory
	my ($t100, $h100) = shmem_total($s100);
	my ($t10, $h10) = shmem_total($s10);
	my ($t0) = shmem_total($bare);
	# the table exists and is empty, then holds 1000 keys
	my $ctx = "SELECT sum(total_bytes) FROM pg_backend_memory_contexts"
	  . " WHERE name IN ('Backend Wait States', 'Backend Wait States hash')";
	my $local = psql($s10,
		[
			'SELECT qzws_bench_fill(1, 41000000000), qzws_bench_flush()',
			$ctx,
			'SELECT qzws_bench_fill(1000, 42000000000)',
			$ctx,
			'SELECT count(*) FROM qz_wait_states_backend_data()'
		]);
	my @l = grep { $_ ne '' } split /\n/, $local;
	stop_server($_) for $s100, $s10, $bare;

	push @report, '', "### 5. The SQL side (times taken in the server, $reps repeats, ms median [min-max])", '',
	  '| operation | records | ms | target |', '|---|---|---|---|';
	push @report, sprintf('| `SELECT count(*) FROM qz_wait_states_data()` | %d | %s | within a few ms |',
		$r{n10k}, spread('%.2f', @{ $r{data10k} }));
	push @report, sprintf('| `SELECT count(*) FROM qz_wait_states_data()` | %d | %s | |',
		$r{n100k}, spread('%.2f', @{ $r{data100k} }));
	push @report, sprintf('| `qz_wait_states_reset()` | 10000 | %s | |', spread('%.2f', @{ $r{reset10k} }));
	for my $max (10_000, 100_000)
	{
		my $bad = $r{"evict_unverified$max"};
		push @report,
		  sprintf('| one eviction pass (flush of one new key into a full table) at max %d | %d | %s%s | %s |',
			$max, $max, spread('%.2f', @{ $r{"evict$max"} // [] }),
			$bad ? " ($bad repeat(s) not counted: another process's flush came first)" : '',
			$max == 10_000 ? 'under 5 ms' : '');
	}
	push @report, sprintf("| flush of one process's %d new keys into the shared table | %d | %.1f | |",
		$r{n100k} - $r{n10k_before90k}, $r{n100k}, $r{flush90k});

	push @report, '', '### 6. Memory', '', '| what | bytes | per record |', '|---|---|---|';
	push @report, sprintf('| shared memory of the module at max 10000 (all allocations, against the patched server without it) | %d | %.1f |',
		$t10 - $t0, ($t10 - $t0) / 10_000);
	push @report, sprintf('| shared memory of the module at max 100000 | %d | %.1f |',
		$t100 - $t0, ($t100 - $t0) / 100_000);
	push @report, sprintf('| marginal, from max 10000 to 100000 | %d | %.1f |',
		$t100 - $t10, ($t100 - $t10) / 90_000);
	push @report, sprintf('| of which the named "qz_wait_states hash" (header and directory) at 10000 / 100000 | %d / %d | |',
		$h10, $h100);
	push @report, sprintf("| a process's own table, empty / after 1000 distinct keys (its two memory contexts; %s records) | %s / %s | %.1f |",
		$l[3], $l[1], $l[2], ($l[2] - $l[1]) / 1000);
}

#
# 3 and 4. Throughput, interleaved rounds.
#
sub bench_throughput
{
	my ($srv) = @_;
	my @cases = @{ $P{tp_cases} };
	say "== throughput: $P{tp_rounds} rounds of " . scalar(@cases)
	  . " cases, $P{tp_secs} s per run";
	my @order = (@tp_configs, 'qid#2');
	my (%tps, %lock);
	for my $round (1 .. $P{tp_rounds})
	{
		for my $case (@cases)
		{
			check_deadline();
			my $tc = $tp_case{$case};
			my $rot = ($round - 1) % @order;
			for my $name (@order[ $rot .. $#order ], @order[ 0 .. $rot - 1 ])
			{
				(my $cname = $name) =~ s/#2$//;
				my $s = $srv->{$cname};
				my $flush = $case eq 'flush-200' && $name eq 'module';
				psql($s, 'SELECT qz_wait_states_reset()') if $flush;
				my $tps = pgbench_tps($s, $tc->{db}, $P{tp_secs}, $tc->{clients}, @{ $tc->{args} });
				push @{ $tps{$case}{$name} }, $tps;
				say sprintf('  round %d %-10s %-7s %10.0f tps', $round, $case, $name, $tps);
				next unless $flush;
				# the clients' backends flush as they exit
				settle_clients($s);
				my $v = psql($s, <<'EOF');
SELECT coalesce(sum(total_time) FILTER (WHERE wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'), 0),
       sum(total_time),
       sum(total_time) FILTER (WHERE wait_event_type NOT IN ('Client', 'Activity')),
       coalesce(sum(calls) FILTER (WHERE wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'), 0),
       sum(calls)
  FROM qz_wait_states_data()
EOF
				chomp $v;
				my @v = split /\|/, $v;
				push @{ $lock{all} }, 100 * $v[0] / $v[1];
				push @{ $lock{busy} }, $v[2] ? 100 * $v[0] / $v[2] : 0;
				push @{ $lock{calls} }, $v[3];
				push @{ $lock{ms} }, $v[0];
			}
		}
	}

	push @report, '', "### 3 and 4. Throughput (pgbench, scale $scale in 256 MB of shared buffers; $P{tp_rounds} interleaved rounds of $P{tp_secs} s per run)", '',
	  'Ratios are taken round by round between runs of the same round, then summarised as median [min-max]; the A/A row is the qid server against itself in the same round.', '',
	  '| case | clients | TPS stock (median) | patched/stock | module/qid | pgss/qid | A/A qid/qid | target |',
	  '|---|---|---|---|---|---|---|---|';
	for my $case (@cases)
	{
		my $t = $tps{$case};
		my $ratio = sub {
			my ($a, $b) = @_;
			return spread('%.3f', map { $t->{$a}[$_] / $t->{$b}[$_] } 0 .. $#{ $t->{$a} });
		};
		my $target =
			$case eq 'sel-32' || $case eq 'tpcb-32' ? 'module/qid >= 0.995 or within A/A; patched/stock within A/A'
		  : $case eq 'contention' ? 'module/qid >= 0.99 or within A/A'
		  : 'patched/stock within A/A';
		push @report, sprintf('| %s | %d | %.0f | %s | %s | %s | %s | %s |',
			$case, $tp_case{$case}{clients}, median(@{ $t->{stock} }),
			$ratio->('patched', 'stock'), $ratio->('module', 'qid'), $ratio->('pgss', 'qid'),
			$ratio->('qid#2', 'qid'), $target);
	}
	if ($lock{all})
	{
		push @report, '',
		  sprintf('Flush with 200 connections: the module\'s lock ("qz_wait_states" LWLock) held %s %% of all measured wait time (target below 0.1 %%), %s %% of the wait time outside the Client and Activity classes (idle waits); %s waits on it, %s ms in all, per run.',
			spread('%.4f', @{ $lock{all} }), spread('%.3f', @{ $lock{busy} }),
			spread('%.0f', @{ $lock{calls} }), spread('%.1f', @{ $lock{ms} }));
	}
}

#
# Main
#
my $t0 = time;
make_path($dir);
my $cpu = run('sh', '-c', "grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'");
chomp $cpu;
my $cores = run('nproc');
chomp $cores;
my $load = run('cat', '/proc/loadavg');
chomp $load;
say "== template data (scale $scale)";
make_template();

bench_callgrind() if $only =~ /callgrind/;

my %srv;
for my $name (@tp_configs)
{
	$srv{$name} = make_server("tp-$name", $name);
	start_server($srv{$name});
}
psql($srv{module}, 'CREATE EXTENSION qz_wait_states');
bench_waits(\%srv) if $only =~ /waits/;
bench_native_waits($srv{module}) if $only =~ /waits/;
bench_sql() if $only =~ /sql/;
bench_throughput(\%srv) if $only =~ /throughput/;
stop_server($_) for values %servers;

my $head = sprintf("## Results\n\n%s run, %s; %s cores, %s; load average at start %s; %.0f minutes.",
	$quick ? 'Quick' : 'Full', scalar(gmtime) . ' UTC', $cores, $cpu, $load, (time - $t0) / 60);
my $text = join("\n", $head, @report) . "\n";
open(my $fh, '>', "$dir/results.md") or die;
print $fh $text;
close($fh);
print $text;
