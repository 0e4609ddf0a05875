#!/usr/bin/perl
# Runs the benchmarks of qz_wait_states and prints one table; started by
# bench/run.sh, which builds and installs the servers first.  Each
# measurement is a module of bench/lib/QzwsBench returning its figures;
# QzwsBench::Report makes the table of them.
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

use Getopt::Long;
use Time::HiRes qw(time);

use QzwsBench::Util;
use QzwsBench::Servers;
use QzwsBench::Waits;
use QzwsBench::Callgrind;
use QzwsBench::NativeWaits;
use QzwsBench::Throughput;
use QzwsBench::SqlSide;
use QzwsBench::Eviction;
use QzwsBench::Memory;
use QzwsBench::LockHolds;
use QzwsBench::Agreement;
use QzwsBench::Report;

my ($dir, $release, $stock, $quick);
my $only = 'waits,callgrind,throughput,sql,eviction,memory,holds,agreement';
GetOptions(
	'dir=s' => \$dir,
	'release=s' => \$release,
	'stock=s' => \$stock,
	'quick' => \$quick,
	'only=s' => \$only)
  or die "usage: bench.pl --dir D --release P --stock P [--quick] [--only=...]\n";
die "bench.pl: --dir, --release and --stock are required\n"
  unless $dir && $release && $stock;
my %only = map { ($_ => 1) } split /,/, $only;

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
	tp_cases => [qw(sel-32 tpcb-32 contention scan-worker hotbuf flush-200)],
	sql_reps => 3,
	agree_n => 2000)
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
		qw(sel-1 sel-8 sel-32 sel-64 tpcb-1 tpcb-8 tpcb-32 tpcb-64 contention scan-worker hotbuf flush-200)
	],
	sql_reps => 5,
	agree_n => 20000);
my $scale = 10;    # 160 MB of data in 256 MB of shared buffers

sub main
{
	my $t0 = time;
	set_deadline($quick ? 20 * 60 : 80 * 60);
	my $cpu = `grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'`;
	chomp $cpu;
	chomp(my $cores = `nproc`);
	chomp(my $load = `cat /proc/loadavg`);

	say "== template data (scale $scale)";
	make_template($release, $stock, $scale);

	# The servers of sections 1 to 4, started once.
	my %srv;
	if ($only{waits} || $only{throughput})
	{
		for my $name (@QzwsBench::Throughput::configs)
		{
			$srv{$name} = new_server("tp_$name", $name);
			start_server($srv{$name});
		}
		psql($srv{$_}, 'CREATE EXTENSION qz_wait_states') for qw(module module-tsc);
	}

	my %r;
	$r{waits} = QzwsBench::Waits::run(\%srv, $P{wait_n}, $P{wait_reps}) if $only{waits};
	$r{callgrind} = QzwsBench::Callgrind::run($dir, @P{qw(cg_warm cg_short cg_long cg_pairs)})
	  if $only{callgrind};
	$r{native} = QzwsBench::NativeWaits::run($srv{module}) if $only{waits};
	$r{throughput} =
	  QzwsBench::Throughput::run(\%srv, $P{tp_cases}, $P{tp_rounds}, $P{tp_secs}, $scale)
	  if $only{throughput};
	stop_server($_) for values %srv;
	$r{sql} = QzwsBench::SqlSide::run($P{sql_reps}) if $only{sql};
	$r{eviction} = QzwsBench::Eviction::run($P{sql_reps}) if $only{eviction};
	$r{memory} = QzwsBench::Memory::run() if $only{memory};
	$r{holds} = QzwsBench::LockHolds::run($P{sql_reps}) if $only{holds};
	$r{agreement} = QzwsBench::Agreement::run($P{agree_n}) if $only{agreement};

	my $head = sprintf('%s run, %s; %s cores, %s; load average at start %s; %.0f minutes.',
		$quick ? 'Quick' : 'Full', scalar(gmtime) . ' UTC', $cores, $cpu, $load,
		(time - $t0) / 60);
	my $text = QzwsBench::Report::write(\%r, $head);
	open(my $fh, '>', "$dir/results.md") or die "cannot write $dir/results.md: $!\n";
	print $fh $text;
	close($fh);
	out($text);
}

# Errors go to the terminal; the cluster module sends STDERR to its log.
if (!eval { main(); 1 })
{
	say "bench.pl: $@";
	say "bench.pl: server logs and the driver's log are in $dir/log";
	exit 1;
}
