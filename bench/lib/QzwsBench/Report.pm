# The table of the benchmarks, in markdown, from the figures that the
# measurements return; sections in their numbered order.
package QzwsBench::Report;

use strict;
use warnings;

use QzwsBench::Util;

my %workload = (
	sel => 'select-only',
	tpcb => 'TPC-B-like',
	scan => 'sequential scan from the page cache');

# $r: figures by section (waits, callgrind, native, throughput, sql,
# eviction, memory, holds, agreement; any may be missing), $head: the run's first line.
sub write
{
	my ($r, $head) = @_;
	my @lines = ('## Results', '', $head);
	push @lines, waits($r->{waits}) if $r->{waits};
	push @lines, callgrind($r->{callgrind}) if $r->{callgrind};
	push @lines, native($r->{native}, $r->{callgrind}) if $r->{native};
	push @lines, throughput($r->{throughput}) if $r->{throughput};
	push @lines, sql($r->{sql}, $r->{eviction}) if $r->{sql} || $r->{eviction};
	push @lines, memory($r->{memory}) if $r->{memory};
	push @lines, QzwsBench::LockHolds::report($r->{holds}) if $r->{holds};
	push @lines, agreement($r->{agreement}) if $r->{agreement};
	return join("\n", @lines) . "\n";
}

# A section's heading, its paragraphs, and the head of its table.
sub heading
{
	my ($title, $columns, @text) = @_;
	return ('', "### $title", '', (map { ($_, '') } @text),
		'| ' . join(' | ', @$columns) . ' |', '|' . ('---|' x @$columns));
}

sub waits
{
	my ($w) = @_;
	my @l = heading(
		"1. Cost per wait (tight loop of pgstat_report_wait_start/end in a server function, $w->{n} waits, $w->{reps} interleaved repeats)",
		[
			'server', 'keys', 'ns/wait median [min-max]', 'two timer reads, same process, ns',
			'wait / timer reads, per call', 'against stock (medians), ns', 'target'
		]);
	my $stock1 = median(@{ $w->{ns}{stock}{1} });
	for my $name (@{ $w->{names} })
	{
		for my $k ($name =~ /^module/ ? (1, 1000) : (1))
		{
			my $m = median(@{ $w->{ns}{$name}{$k} });
			my $target =
				$name eq 'patched' ? 'within 1 ns of stock'
			  : $name eq 'module' ? ($k == 1 ? 'at most 1.15' : 'at most 1.2') . ' x timer reads'
			  : $name eq 'module-tsc' ? ($k == 1 ? 'at most 0.75' : 'at most 1.0') . ' x timer reads'
			  : '';
			push @l, sprintf('| %s | %d | %s | %s | %s | %+.2f | %s |',
				$name, $k, spread('%.2f', @{ $w->{ns}{$name}{$k} }),
				spread('%.1f', @{ $w->{timer}{$name} }),
				spread('%.2f', @{ $w->{ratio}{$name}{$k} }), $m - $stock1, $target);
		}
	}
	return @l;
}

# The module's cost per transaction from callgrind, by workload: the hooks'
# own instructions per wait (pair 1), and what it adds per transaction
# besides (the flush hook's call, its rate limit and the flushes).
sub module_cost
{
	my ($c, $wl, $m) = @_;
	$m //= 'module';
	my @waits = @{ $c->{$m}{$wl}{waits} };
	my $fn = $c->{$m}{$wl}{fn};
	my $hooks = ($fn->{qzws_wait_start} // 0) + ($fn->{qzws_wait_end} // 0);
	return {
		hooks => $hooks,
		per_wait => $waits[0] > 0 ? $hooks / $waits[0] : 0,
		fixed => ($fn->{scheduling} // 0) - ($c->{patched}{$wl}{fn}{scheduling} // 0),
		qid => median(@{ $c->{qid}{$wl}{instr} }),
	};
}

sub callgrind
{
	my ($c) = @_;
	my @l = heading(
		'2. Instructions per transaction (callgrind, one backend, pgbench -c 1 --random-seed=7)',
		[
			'workload', 'configuration', 'instructions/tx (per pair)', 'against',
			'difference/tx', 'difference', 'target'
		],
		sprintf('Per transaction: difference of a run of %d and one of %d transactions after a warm-up of %d, %d pair(s) per workload; ratios pair by pair (same fresh data in every configuration).',
			$c->{long}, $c->{short}, $c->{warm}, $c->{pairs}));
	my @cmp = (
		[ 'stock', undef, '' ],
		[ 'patched', 'stock', 'within 0.05 %' ],
		[ 'stock-qid', 'stock', '' ],
		[ 'qid', 'patched', '' ],
		[ 'module', 'qid', 'at most +0.10 % select-only, +0.15 % TPC-B-like' ],
		[ 'module-tsc', 'qid', '' ],
		[ 'qid-100', 'patched', '' ],
		[ 'module-100', 'qid-100', 'at most +0.10 % select-only' ],
		[ 'pgss', 'stock-qid', '(reference: its cost beyond query ids)' ],
		[ 'pgss', 'stock', '' ],
	);
	for my $wl (qw(sel tpcb scan))
	{
		next unless $c->{module}{$wl};
		for my $cmp (@cmp)
		{
			my ($a, $b, $target) = @$cmp;
			my @ia = @{ $c->{$a}{$wl}{instr} };
			my $row = sprintf('| %s | %s | %s |', $workload{$wl}, $a,
				join(' / ', map { sprintf('%.0f', $_) } @ia));
			if ($b)
			{
				my @ib = @{ $c->{$b}{$wl}{instr} };
				my @d = map { $ia[$_] - $ib[$_] } 0 .. $#ia;
				my @p = map { 100 * $d[$_] / $ib[$_] } 0 .. $#ia;
				$row .= sprintf(' %s | %s | %s | %s |', $b, spread('%+.0f', @d),
					spread('%+.3f %%', @p), $target);
			}
			else { $row .= ' | | | |'; }
			push @l, $row;
		}
		for my $mod (qw(module module-tsc module-100))
		{
			my $q = $mod eq 'module-100' ? 'qid-100' : 'qid';
			my @waits = @{ $c->{$mod}{$wl}{waits} };
			my @d = map { $c->{$mod}{$wl}{instr}[$_] - $c->{$q}{$wl}{instr}[$_] } 0 .. $#waits;
			my $fn = $c->{$mod}{$wl}{fn};
			my $m = module_cost($c, $wl, $mod);
			my $calls = $c->{$mod}{$wl}{calls} // {};
			my $ends = $calls->{qzws_wait_end} // 0;
			push @l,
			  sprintf('| %s | %s, pair 1 per transaction: calls of qzws_wait_start %.2f and qzws_wait_end %.2f (from the dumps\' call records); instructions in qzws_wait_start %.1f, qzws_wait_end %.1f, qzws_wait_flush %.1f; per wait (the two hooks / calls of the end hook) %s; waits counted by the module/tx %s, %s as (%s - %s) / those | | | | | |',
				$workload{$wl}, $mod, $calls->{qzws_wait_start} // 0, $ends,
				$fn->{qzws_wait_start} // 0, $fn->{qzws_wait_end} // 0,
				$fn->{qzws_wait_flush} // 0,
				$ends > 0
				? sprintf('%.1f', (($fn->{qzws_wait_start} // 0) + ($fn->{qzws_wait_end} // 0)) / $ends)
				: 'n/a',
				spread('%.2f', @waits),
				spread('%.0f', map { $waits[$_] > 0 ? $d[$_] / $waits[$_] : 0 } 0 .. $#waits),
				$mod, $q);
		}
		push @l,
		  sprintf('| %s | glibc malloc + free + realloc, instructions/tx (pair 1): %s | | | | | |',
			$workload{$wl},
			join(', ', map {
				my $fn = $c->{$_}{$wl}{fn};
				sprintf('%s %.0f', $_,
					($fn->{malloc} // 0) + ($fn->{free} // 0) + ($fn->{realloc} // 0))
			} qw(patched qid module module-tsc qid-100 module-100)));
		my $pfn = $c->{patched}{$wl}{fn};
		my $fn = $c->{module}{$wl}{fn};
		push @l,
		  sprintf('| %s | patched: %s/tx %.0f; module: %s/tx %.0f (the flush hook and its rate limit) | | | | | |',
			$workload{$wl}, $pfn->{scheduling_name} // 'flush scheduling (not found)',
			$pfn->{scheduling} // 0, $fn->{scheduling_name} // 'flush scheduling (not found)',
			$fn->{scheduling} // 0);
	}
	return @l;
}

sub native
{
	my ($n, $c) = @_;
	my @l = heading(
		'2b. The module per transaction at native speed (pgbench -c 1, waits counted by the module, times the instructions per wait and per transaction from callgrind)',
		[
			'workload', 'waits/tx natively',
			'instructions/tx added (per wait x waits + flush call)', 'against qid', 'target'
		]);
	for my $wl (qw(sel tpcb))
	{
		my $wpt = $n->{$wl};
		my $row = sprintf('| %s | %.2f |', $workload{$wl}, $wpt);
		if ($c)
		{
			my $m = module_cost($c, $wl);
			my $add = $m->{per_wait} * $wpt + $m->{fixed};
			$row .= sprintf(' %.0f x %.2f + %.0f = %.0f | %+.3f %% | at most +0.4 %% |',
				$m->{per_wait}, $wpt, $m->{fixed}, $add, 100 * $add / $m->{qid});
		}
		else { $row .= ' n/a | n/a | |'; }
		push @l, $row;
	}
	return @l;
}

sub throughput
{
	my ($t) = @_;
	my @l = heading(
		"3 and 4. Throughput (pgbench, scale $t->{scale} in 256 MB of shared buffers; $t->{rounds} interleaved rounds of $t->{secs} s per run)",
		[
			'case', 'clients', 'TPS stock (median)', 'ms/tx stock / qid / module / module-tsc (medians)',
			'patched/stock', 'module/qid', 'module-tsc/qid', 'pgss/qid', 'A/A qid/qid', 'target'
		],
		'Ratios are taken round by round between runs of the same round, then summarised as median [min-max]; the A/A row is the qid server against itself in the same round.'
	);
	for my $case (@{ $t->{cases} })
	{
		my $tps = $t->{tps}{$case};
		my $ratio = sub {
			my ($a, $b) = @_;
			return spread('%.3f', map { $tps->{$a}[$_] / $tps->{$b}[$_] } 0 .. $#{ $tps->{$a} });
		};
		my $target =
			$case eq 'sel-32' || $case eq 'tpcb-32' ? 'module/qid >= 0.995 or within A/A; patched/stock within A/A'
		  : $case eq 'contention' ? 'module/qid >= 0.99 or within A/A'
		  : 'patched/stock within A/A';
		my $ms = join(' / ',
			map { sprintf('%.3f', 1000 * $t->{clients}{$case} / median(@{ $tps->{$_} })) }
			  qw(stock qid module module-tsc));
		push @l, sprintf('| %s | %d | %.0f | %s | %s | %s | %s | %s | %s | %s |',
			$case, $t->{clients}{$case}, median(@{ $tps->{stock} }), $ms,
			$ratio->('patched', 'stock'), $ratio->('module', 'qid'),
			$ratio->('module-tsc', 'qid'), $ratio->('pgss', 'qid'),
			$ratio->('qid#2', 'qid'), $target);
	}
	if (my $lock = $t->{lock})
	{
		push @l, '',
		  sprintf('Flush with 200 connections: the module\'s lock ("qz_wait_states" LWLock) held %s %% of all measured wait time (target below 0.1 %%), %s %% of the wait time outside the Client and Activity classes (idle waits); %s waits on it, %s ms in all, per run.',
			spread('%.4f', @{ $lock->{all} }), spread('%.3f', @{ $lock->{busy} }),
			spread('%.0f', @{ $lock->{calls} }), spread('%.1f', @{ $lock->{ms} }));
	}
	return @l;
}

sub sql
{
	my ($s, $e) = @_;
	my $reps = $s ? $s->{reps} : $e->{reps};
	my @l = heading(
		"5. The SQL side (times taken in the server, $reps repeats, ms median [min-max])",
		[ 'operation', 'records', 'ms', 'target' ]);
	if ($s)
	{
		push @l,
		  sprintf('| `SELECT count(*) FROM qz_wait_states_data()` | %d | %s | within a few ms |',
			$s->{n10k}, spread('%.2f', @{ $s->{data10k} }));
		push @l, sprintf('| `SELECT count(*) FROM qz_wait_states_data()` | %d | %s | |',
			$s->{n100k}, spread('%.2f', @{ $s->{data100k} }));
		push @l, sprintf('| `qz_wait_states_reset()` | 10000 | %s | |',
			spread('%.2f', @{ $s->{reset10k} }));
	}
	if ($e)
	{
		for my $max (@{ $e->{sizes} })
		{
			my $bad = $e->{$max}{unverified};
			push @l,
			  sprintf('| one eviction pass (flush of one new key into a full table) at max %d | %d | %s%s | %s |',
				$max, $max, spread('%.2f', @{ $e->{$max}{ms} // [] }),
				$bad ? " ($bad repeat(s) not counted: another process's flush came first)" : '',
				$max == 10_000 ? 'under 5 ms' : '');
		}
	}
	if ($s)
	{
		push @l, sprintf("| flush of one process's %d new keys into the shared table | %d | %.1f | |",
			$s->{n100k} - $s->{n_before_flush}, $s->{n100k}, $s->{flush_ms});
	}
	return @l;
}

sub memory
{
	my ($m) = @_;
	my @l = heading('6. Memory', [ 'what', 'bytes', 'per record' ]);
	my ($t10, $t100, $t0) = @$m{qw(total10k total100k total_none)};
	push @l,
	  sprintf('| shared memory of the module at max 10000 (all allocations, against the patched server without it) | %d | %.1f |',
		$t10 - $t0, ($t10 - $t0) / 10_000);
	push @l, sprintf('| shared memory of the module at max 100000 | %d | %.1f |',
		$t100 - $t0, ($t100 - $t0) / 100_000);
	push @l, sprintf('| marginal, from max 10000 to 100000 | %d | %.1f |',
		$t100 - $t10, ($t100 - $t10) / 90_000);
	push @l,
	  sprintf('| of which the named "qz_wait_states hash" (header and directory) at 10000 / 100000 | %d / %d | |',
		$m->{hash10k}, $m->{hash100k});
	push @l,
	  sprintf("| a process's own table, empty / after 1000 distinct keys (the bytes it took of its storage; %s records) | %s / %s | %.1f |",
		$m->{local_records}, $m->{local_empty}, $m->{local_1000},
		($m->{local_1000} - $m->{local_empty}) / 1000);
	return @l;
}

sub agreement
{
	my ($a) = @_;
	my @l = heading(
		"8. Durations: the module's against CLOCK_MONOTONIC read just outside the server's wait reporting ($a->{n} waits per case; module - clock, so the hooks' own time shows as a small negative)",
		[ 'timer', 'wait', 'moved between CPUs', 'module total ms', 'clock total ms',
			'difference per wait, ns', 'relative', 'target' ]);
	for my $row (@{ $a->{rows} })
	{
		my ($timer, $ns, $migrate, $mod, $clk) = @$row;
		my $per = ($mod - $clk) * 1e6 / $a->{n};
		push @l, sprintf('| %s | %s | %s | %.3f | %.3f | %+.1f | %+.5f %% | within 0.1 %% + tens of ns |',
			$timer, $ns >= 1e6 ? sprintf('%g ms', $ns / 1e6) : sprintf('%g us', $ns / 1e3),
			$migrate ? 'yes' : 'no', $mod, $clk, $per, 100 * ($mod - $clk) / $clk);
	}
	return @l;
}

1;
