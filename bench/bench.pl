#!/usr/bin/perl
# Runs the benchmarks of qz_wait_states and prints one table; started by
# bench/run.sh, which builds and installs the servers first.  Each
# measurement is a module of bench/lib/QzwsBench returning its figures;
# QzwsBench::Report makes the table of them.
#
# Configurations, all from the same PostgreSQL source (QzwsBench::Servers):
#   stock       the stock server
#   patched     the patched server, without the module
#   qid         the patched server with compute_query_id = on (query ids alone)
#   qid-aa      qid again, for callgrind's A/A noise floor
#   module      the patched server with qz_wait_states preloaded
#   module-tsc  the same, timing with the CPU's time-stamp counter
#   NAME-100    the same at max_connections = 100 (the others have 250)
#   pgss        the stock server with pg_stat_statements (throughput only)
#
# The default sections run as production does: each configuration's server
# and its pgbench client on CPUs of their own (slots of --slot CPUs taken
# from --cores), and pgbench scripts with a client's think time, so that a
# backend waits for its client once per statement.  Instructions come from
# callgrind, which is exact; nanoseconds from tight loops in the server.
# --only=all adds the earlier sections (throughput, the SQL side, memory,
# lock holds, agreement with the system clock).
use strict;
use warnings;

use Getopt::Long;
use JSON::PP;
use Time::HiRes qw(time);

use QzwsBench::Util;
use QzwsBench::Servers;
use QzwsBench::Loop;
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

my ($dir, $release, $stock, $quick, $cores, $per_slot, $from);
my $only = 'loop,waits,callgrind';
GetOptions(
	'dir=s' => \$dir,
	'release=s' => \$release,
	'stock=s' => \$stock,
	'quick' => \$quick,
	'cores=s' => \$cores,
	'slot=i' => \$per_slot,
	'from=s' => \$from,
	'only=s' => \$only)
  or die
  "usage: bench.pl --dir D --release P --stock P [--quick] [--cores LIST] [--slot N] [--only=...] [--from results.json]\n";
die "bench.pl: --dir, --release and --stock are required\n"
  unless $dir && $release && $stock;
$only = 'loop,waits,callgrind,throughput,sql,eviction,memory,holds,agreement' if $only eq 'all';
my %only = map { ($_ => 1) } split /,/, $only;

my ($cores_given, $only_given) = (defined $cores, $only ne 'loop,waits,callgrind');

# The CPUs to run on: those this process may use, unless given.
unless ($cores)
{
	open(my $fh, '<', '/proc/self/status') or die "cannot read /proc/self/status: $!\n";
	($cores) = map { /^Cpus_allowed_list:\s*(\S+)/ ? $1 : () } <$fh>;
}
my @slots = core_slots($cores, $per_slot // (scalar(core_slots($cores, 1)) >= 4 ? 2 : 1));

# Sizes of each measurement.  Both forms bound every server start and
# client run in time.
my %P = $quick
  ? (
	cg_sizes => { sel => [ 1000, 500, 1000 ], tpcb => [ 200, 200, 400 ] },
	cg_pairs => 1,
	wait_n => 1_000_000,
	wait_reps => 3,
	tp_rounds => 2,
	tp_secs => 3,
	tp_cases => [qw(sel-32 tpcb-32 contention scan-worker hotbuf flush-200)],
	sql_reps => 3,
	agree_n => 2000)
  : (
	cg_sizes => { sel => [ 4000, 2000, 4000 ], tpcb => [ 1000, 1000, 2000 ] },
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

# The tables again from the figures of an earlier run.
sub report_from
{
	open(my $fh, '<', $from) or die "cannot read $from: $!\n";
	my $saved = decode_json(do { local $/; <$fh> });
	write_tables(QzwsBench::Report::write($saved->{figures}, $saved->{head}));
}

# Print the tables and write them, and the README's copy, into $dir.
sub write_tables
{
	my ($text, $readme, $json) = @_;
	for ([ 'results.md', $text ], [ 'readme-table.md', $readme ], [ 'results.json', $json ])
	{
		next unless defined $_->[1];
		open(my $fh, '>', "$dir/$_->[0]") or die "cannot write $dir/$_->[0]: $!\n";
		print $fh $_->[1];
		close($fh);
	}
	out($text);
	out("\n", $readme) if defined $readme;
}

sub main
{
	return report_from() if $from;
	my $t0 = time;
	set_deadline($quick ? 20 * 60 : 80 * 60);
	my $cpu = `grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'`;
	chomp $cpu;
	chomp(my $ncpu = `nproc --all`);
	chomp(my $load = `cat /proc/loadavg`);
	say sprintf('== CPUs %s: %d slot(s) of one configuration each (%s)',
		$cores, scalar(@slots),
		join('; ', map { "server $_->{server}, client $_->{client}" } @slots));

	say "== template data (scale $scale)";
	make_template($release, $stock, $scale);

	my %r;
	$r{loop} = QzwsBench::Loop::run($release, $dir, $slots[0]{server}) if $only{loop};
	if ($only{waits})
	{
		my ($w, $srv) = QzwsBench::Waits::run(\@slots, $P{wait_n}, $P{wait_reps});
		$r{waits} = $w;
		$r{native} = QzwsBench::NativeWaits::run($srv->{module});
		stop_server($_->{node}) for values %$srv;
	}
	$r{callgrind} = QzwsBench::Callgrind::run($dir, \@slots, @P{qw(cg_sizes cg_pairs)})
	  if $only{callgrind};
	if ($only{throughput})
	{
		my %srv;
		for my $name (@QzwsBench::Throughput::configs)
		{
			$srv{$name} = new_server("tp_$name", $name);
			start_server($srv{$name});
		}
		psql($srv{$_}, 'CREATE EXTENSION qz_wait_states') for qw(module module-tsc);
		$r{throughput} =
		  QzwsBench::Throughput::run(\%srv, $P{tp_cases}, $P{tp_rounds}, $P{tp_secs}, $scale);
		stop_server($_) for values %srv;
	}
	$r{sql} = QzwsBench::SqlSide::run($P{sql_reps}) if $only{sql};
	$r{eviction} = QzwsBench::Eviction::run($P{sql_reps}) if $only{eviction};
	$r{memory} = QzwsBench::Memory::run() if $only{memory};
	$r{holds} = QzwsBench::LockHolds::run($P{sql_reps}) if $only{holds};
	$r{agreement} = QzwsBench::Agreement::run($P{agree_n}) if $only{agreement};

	my $head = sprintf(
		'%s run (`--only=%s`), %s; %s CPUs, %s; CPUs used %s in %d slot(s) (%s); load average at start %s; %.0f minutes.',
		$quick ? 'Quick' : 'Full', $only, scalar(gmtime) . ' UTC', $ncpu, $cpu, $cores,
		scalar(@slots),
		join('; ', map { "server $_->{server}, client $_->{client}" } @slots),
		$load, (time - $t0) / 60);
	my $command = join(' ', 'bench/run.sh', ($quick ? '--quick' : ()),
		($cores_given ? "--cores $cores" : ()), (defined $per_slot ? "--slot $per_slot" : ()),
		($only_given ? "--only=$only" : ()));
	$head .= " Command: `$command`.";
	my ($text, $readme) = QzwsBench::Report::write(\%r, $head);
	write_tables($text, $readme,
		JSON::PP->new->canonical->pretty->encode({ head => $head, figures => \%r }));
}

# Errors go to the terminal; the cluster module sends STDERR to its log.
if (!eval { main(); 1 })
{
	say "bench.pl: $@";
	say "bench.pl: server logs and the driver's log are in $dir/log";
	exit 1;
}
