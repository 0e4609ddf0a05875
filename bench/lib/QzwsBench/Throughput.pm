# 3 and 4. Throughput in interleaved rounds, with qid run twice per round
# for the A/A noise floor; for the module under 200 connections, the share
# of the wait time that its own lock took.
package QzwsBench::Throughput;

use strict;
use warnings;

use FindBin;

use QzwsBench::Servers;
use QzwsBench::Util;

my $scripts = "$FindBin::Bin/scripts";

our @configs = qw(stock patched qid module module-tsc pgss);

# Each case: pgbench arguments, clients, database.
our %case = (
	(map { ("sel-$_" => { args => ['-S'], clients => $_, db => 'postgres' }) } 1, 8, 32, 64),
	(map { ("tpcb-$_" => { args => [], clients => $_, db => 'postgres' }) } 1, 8, 32, 64),
	# TPC-B-like at scale 1: every client updates one of the same 10 tellers
	# and one branch, so heavy-weight and LWLock waits are frequent
	'contention' => { args => [], clients => 64, db => 'contention' },
	# many short waits per transaction: a sequential scan of a table in the
	# kernel's page cache but not in shared buffers (larger than a quarter
	# of them, it is read through a small ring), read by the I/O workers
	'scan-worker' => { args => [ '-f', "$scripts/scan.sql" ], clients => 1, db => 'postgres' },
	# LWLock contention on one hot buffer: 16 clients update rows of the
	# same heap page
	'hotbuf' => { args => [ '-f', "$scripts/hotbuf.sql" ], clients => 16, db => 'contention' },
	# many connections, each flushing its waits about once a second
	'flush-200' => { args => ['-S'], clients => 200, db => 'postgres' },
);

# $srv: running servers by configuration; $cases: names of the cases.
sub run
{
	my ($srv, $cases, $rounds, $secs, $scale) = @_;
	say "== 3 and 4. throughput: $rounds rounds of " . scalar(@$cases)
	  . " cases, $secs s per run";
	my @order = (@configs, 'qid#2');
	my %r = (
		cases => $cases,
		rounds => $rounds,
		secs => $secs,
		scale => $scale,
		clients => { map { ($_ => $case{$_}{clients}) } @$cases });
	for my $round (1 .. $rounds)
	{
		for my $c (@$cases)
		{
			check_deadline();
			my $tc = $case{$c};
			my $rot = ($round - 1) % @order;
			for my $name (@order[ $rot .. $#order ], @order[ 0 .. $rot - 1 ])
			{
				(my $cname = $name) =~ s/#2$//;
				my $node = $srv->{$cname};
				my $flush = $c eq 'flush-200' && $name eq 'module';
				psql($node, 'SELECT qz_wait_states_reset()') if $flush;
				my $tps = pgbench_tps($node, $tc->{db}, $secs, $tc->{clients}, @{ $tc->{args} });
				push @{ $r{tps}{$c}{$name} }, $tps;
				say sprintf('  round %d %-10s %-7s %10.0f tps', $round, $c, $name, $tps);
				next unless $flush;
				# the clients' backends flush as they exit
				settle_clients($node);
				my @v = split /\|/, psql($node, <<'EOF');
SELECT coalesce(sum(total_time) FILTER (WHERE wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'), 0),
       sum(total_time),
       sum(total_time) FILTER (WHERE wait_event_type NOT IN ('Client', 'Activity')),
       coalesce(sum(calls) FILTER (WHERE wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'), 0),
       sum(calls)
  FROM qz_wait_states_data()
EOF
				push @{ $r{lock}{all} }, 100 * $v[0] / $v[1];
				push @{ $r{lock}{busy} }, $v[2] ? 100 * $v[0] / $v[2] : 0;
				push @{ $r{lock}{calls} }, $v[3];
				push @{ $r{lock}{ms} }, $v[0];
			}
		}
	}
	return \%r;
}

1;
