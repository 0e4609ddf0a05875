# The table of the benchmarks, in markdown, from the figures that the
# measurements return; sections in their numbered order.
package QzwsBench::Report;

use strict;
use warnings;

use List::Util qw(sum0);

use QzwsBench::Util;

my %workload = (
	sel => 'select-only',
	tpcb => 'TPC-B-like',
	scan => 'sequential scan from the page cache');

# $r: figures by section (loop, waits, native, callgrind, throughput, sql,
# eviction, memory, holds, agreement; any may be missing), $head: the run's
# first line.  Returns the markdown of the results and, when the figures
# for it are there, the table of the targets, which the README copies.
sub write
{
	my ($r, $head) = @_;
	my @lines = ('## Results', '', $head);
	my @targets = targets($r);
	push @lines, @targets if @targets;
	push @lines, waits($r->{waits}, $r->{loop}) if $r->{waits} || $r->{loop};
	push @lines, callgrind($r->{callgrind}, $r->{native}) if $r->{callgrind};
	push @lines, native($r->{native}, $r->{callgrind}) if $r->{native};
	push @lines, throughput($r->{throughput}) if $r->{throughput};
	push @lines, sql($r->{sql}, $r->{eviction}) if $r->{sql} || $r->{eviction};
	push @lines, memory($r->{memory}) if $r->{memory};
	push @lines, QzwsBench::LockHolds::report($r->{holds}) if $r->{holds};
	push @lines, agreement($r->{agreement}) if $r->{agreement};
	# the README's copy: the run's line, then the table of targets
	my $readme;
	$readme = join("\n", $head, @targets[ 2 .. $#targets ]) . "\n" if @targets;
	return (join("\n", @lines) . "\n", $readme);
}

# A section's heading, its paragraphs, and the head of its table.
sub heading
{
	my ($title, $columns, @text) = @_;
	return ('', "### $title", '', (map { ($_, '') } @text),
		'| ' . join(' | ', @$columns) . ' |', '|' . ('---|' x @$columns));
}

# Differences of configuration $a against $b, pair by pair: instructions
# and per cent.
sub diffs
{
	my ($c, $wl, $a, $b) = @_;
	my @ia = @{ $c->{$a}{$wl}{instr} // [] };
	my @ib = @{ $c->{$b}{$wl}{instr} // [] };
	my @i = grep { defined $ib[$_] } 0 .. $#ia;
	return ([ map { $ia[$_] - $ib[$_] } @i ], [ map { 100 * ($ia[$_] - $ib[$_]) / $ib[$_] } @i ]);
}

# Waits per transaction beside a figure of configuration $name: at native
# speed, counted by the module on a module server, and under callgrind for
# that configuration, ClientRead from its dumps and, with the module, all
# the waits it counted.
sub waits_beside
{
	my ($c, $n, $wl, $name) = @_;
	my @w;
	push @w, sprintf('native %.2f (ClientRead %.2f)', $n->{$wl}{all}, $n->{$wl}{client_read})
	  if $n && $n->{$wl};
	if ($c && $c->{$name} && $c->{$name}{$wl})
	{
		my $cw = $c->{$name}{$wl};
		push @w,
		  'callgrind ClientRead ' . spread('%.2f', @{ $cw->{client_read} })
		  . ($cw->{waits} ? ', all ' . spread('%.2f', @{ $cw->{waits} }) : '');
	}
	return join('; ', @w) || 'n/a';
}

# The issue's table of targets, from the tight loops and callgrind.
sub targets
{
	my ($r) = @_;
	my ($c, $n, $l, $w) = @$r{qw(callgrind native loop waits)};
	my @rows;
	my $met = sub { my ($v, $max) = @_; return defined $v ? ($v <= $max ? 'met' : 'missed') : 'n/a' };
	if ($c)
	{
		for my $row (
			[ 'module beyond query ids, select-only, 250 connections', 'sel', 'module', 'qid', 0.10 ],
			[ 'module beyond query ids, select-only, 100 connections', 'sel', 'module-100', 'qid-100', 0.10 ],
			[ 'module beyond query ids, TPC-B-like, 250 connections', 'tpcb', 'module', 'qid', 0.15 ],
			[ 'module beyond query ids, TPC-B-like, 100 connections', 'tpcb', 'module-100', 'qid-100', 0.15 ],
			[ 'module with tsc beyond query ids, select-only, 250 connections', 'sel', 'module-tsc', 'qid', undef ],
			[ 'module with tsc beyond query ids, select-only, 100 connections', 'sel', 'module-tsc-100', 'qid-100', undef ],
			[ 'the patch alone, select-only, 250 connections', 'sel', 'patched', 'stock', 0.05 ],
			[ 'the patch alone, select-only, 100 connections', 'sel', 'patched-100', 'stock-100', 0.05 ],
			[ 'the patch alone, TPC-B-like, 250 connections', 'tpcb', 'patched', 'stock', 0.05 ],
			[ 'the patch alone, TPC-B-like, 100 connections', 'tpcb', 'patched-100', 'stock-100', 0.05 ],
			[ 'noise floor: query ids against the same again (A/A), select-only', 'sel', 'qid-aa', 'qid', undef ],
			[ 'noise floor: query ids against the same again (A/A), TPC-B-like', 'tpcb', 'qid-aa', 'qid', undef ])
		{
			my ($what, $wl, $a, $b, $max) = @$row;
			next unless $c->{$a} && $c->{$b} && $c->{$a}{$wl};
			my ($d, $p) = diffs($c, $wl, $a, $b);
			push @rows,
			  sprintf('| %s | %s instructions/tx (%s) | %s | %s | %s |',
				$what, spread('%+.0f', @$d), spread('%+.3f %%', @$p),
				waits_beside($c, $n, $wl, $a),
				defined $max ? sprintf('≤ +%.2f %%', $max) : '',
				defined $max ? $met->(median(@$p), $max) : '');
		}
	}
	if ($l)
	{
		push @rows,
		  sprintf('| hooks, instructions per wait, system clock, 1 / 1,000 keys (tight loop, histograms on) | %.1f / %.1f | 1 | ≤ 100 / ≤ 130 | %s / %s |',
			$l->{system}{1}, $l->{system}{1000},
			$met->($l->{system}{1}, 100), $met->($l->{system}{1000}, 130));
		push @rows,
		  sprintf('| hooks, instructions per wait, tsc, 1 / 1,000 keys | %.1f / %.1f | 1 | | |',
			$l->{tsc}{1}, $l->{tsc}{1000});
	}
	if ($w)
	{
		for my $row ([ 'module', 'system clock', 1.2 ], [ 'module-tsc', 'tsc', 0.6 ])
		{
			my ($name, $label, $max) = @$row;
			push @rows,
			  sprintf('| per wait, %s, 1 / 1,000 keys, ns ÷ a bare pair of clock_gettime (%s ns) | %s / %s | 1 | ≤ %.1f × (1 key) | %s |',
				$label, spread('%.1f', @{ $w->{pair}{$name} }),
				spread('%.2f', @{ $w->{ratio}{$name}{1} }),
				spread('%.2f', @{ $w->{ratio}{$name}{1000} }),
				$max, $met->(median(@{ $w->{ratio}{$name}{1} }), $max));
		}
	}
	return () unless @rows;
	return ('', '### Targets', '',
		'Figures are median [min, max] over the pairs (callgrind) or the repeats (tight loop); instructions per transaction are pair by pair against the configuration named. Waits per transaction beside each: counted by the module natively (pgbench at full speed, the same script) and, under callgrind, from the dumps\' calls of the wait for the client.',
		'', '| measure | figure | waits per transaction | target | |', '|---|---|---|---|---|', @rows);
}

sub waits
{
	my ($w, $l) = @_;
	my @l = heading(
		'1. Cost per wait (tight loops of pgstat_report_wait_start/end in a server function)',
		[
			'server', 'keys', 'hooks, instructions per wait (callgrind, start + end)',
			'ns/wait median [min, max]', 'bare clock_gettime pair, same process, ns',
			'interval-timer pair with its conversion, ns', 'wait ÷ bare pair, per call',
			'against stock (medians), ns'
		],
		($l ? 'Instructions: `bench/callgrind_loop.sh` (100,000 waits, the difference of runs of 101,000 and 1,000, histograms on), the two hooks\' inclusive instructions per call of the end hook.' : ()),
		($w ? sprintf('Nanoseconds: %d waits per call, %d repeats interleaved across the servers, each server on CPU(s) %s; the bare pair is two `clock_gettime(CLOCK_MONOTONIC)` calls and nothing else, read before and after the loops in the same call.',
			$w->{n}, $w->{reps}, join(', ', map { "$_ $w->{cpus}{$_}" } @{ $w->{names} })) : ()));
	my @names = $w ? @{ $w->{names} } : qw(module module-tsc);
	my $stock1 = $w ? median(@{ $w->{ns}{stock}{1} }) : undef;
	for my $name (@names)
	{
		my $timer = $name eq 'module' ? 'system' : $name eq 'module-tsc' ? 'tsc' : undef;
		for my $k ($timer ? (1, 1000) : (1))
		{
			my $instr = $l && $timer ? sprintf('%.1f', $l->{$timer}{$k}) : '';
			$instr .= sprintf(' (%.1f + %.1f)', @{ $l->{$timer}{split} })
			  if $l && $timer && $k == 1 && $l->{$timer}{split};
			if ($w)
			{
				push @l, sprintf('| %s | %d | %s | %s | %s | %s | %s | %+.2f |',
					$name, $k, $instr, spread('%.2f', @{ $w->{ns}{$name}{$k} }),
					spread('%.1f', @{ $w->{pair}{$name} }),
					spread('%.1f', @{ $w->{timer}{$name} }),
					spread('%.2f', @{ $w->{ratio}{$name}{$k} }),
					median(@{ $w->{ns}{$name}{$k} }) - $stock1);
			}
			else { push @l, sprintf('| %s | %d | %s | | | | | |', $name, $k, $instr); }
		}
	}
	return @l;
}

# The module's cost per transaction from callgrind, by workload: the hooks'
# own instructions per wait (pair 1), and what it adds per transaction
# besides, against query ids alone: the flush hook's call, its rate limit
# and the flushes; the idle-statistics timeout's disable and re-enable.
sub module_cost
{
	my ($c, $wl, $m) = @_;
	$m //= 'module';
	my $fn = $c->{$m}{$wl}{fn};
	my $ends = $c->{$m}{$wl}{calls}{qzws_wait_end} // 0;
	my $hooks = ($fn->{qzws_wait_start} // 0) + ($fn->{qzws_wait_end} // 0);
	my $q = $m =~ /-100$/ ? 'qid-100' : 'qid';
	my $qfn = $c->{$q}{$wl}{fn} // {};
	return {
		hooks => $hooks,
		per_wait => $ends > 0 ? $hooks / $ends : 0,
		scheduling => ($fn->{scheduling} // 0) - ($qfn->{scheduling} // 0),
		timeout => sum0(map { ($fn->{$_} // 0) - ($qfn->{$_} // 0) }
			  qw(enable_timeout_after disable_timeout get_timeout_active)),
		qid => median(@{ $c->{$q}{$wl}{instr} }),
	};
}

sub callgrind
{
	my ($c, $n) = @_;
	my $s = $c->{sizes};
	my @l = heading(
		'2. Instructions per transaction (callgrind, one backend, pgbench -c 1 --random-seed=7, the scripts of bench/scripts)',
		[
			'workload', 'max_connections', 'configuration', 'instructions/tx (per pair)', 'against',
			'difference/tx', 'difference', 'waits/tx: ClientRead under callgrind (dumps); the module\'s count under callgrind'
		],
		sprintf('Per transaction: the difference of a run of N and one of 2N transactions after a warm-up (select-only %d, %d, %d; TPC-B-like %d, %d, %d), %d pair(s) per workload; differences pair by pair (the same fresh data in every configuration). %d configuration(s) at once, each server and its client on CPUs of their own.',
			@{ $s->{sel} }, @{ $s->{tpcb} }, $c->{pairs}, $c->{slots}));
	my @cmp = (
		[ 250, 'stock', undef ],
		[ 250, 'patched', 'stock' ],
		[ 250, 'qid', 'patched' ],
		[ 250, 'qid-aa', 'qid' ],
		[ 250, 'module', 'qid' ],
		[ 250, 'module-tsc', 'qid' ],
		[ 100, 'stock-100', undef ],
		[ 100, 'patched-100', 'stock-100' ],
		[ 100, 'qid-100', 'patched-100' ],
		[ 100, 'module-100', 'qid-100' ],
		[ 100, 'module-tsc-100', 'qid-100' ],
	);
	for my $wl (qw(sel tpcb))
	{
		for my $cmp (@cmp)
		{
			my ($conns, $a, $b) = @$cmp;
			next unless $c->{$a} && $c->{$a}{$wl};
			my $row = sprintf('| %s | %d | %s | %s |', $workload{$wl}, $conns, $a,
				join(' / ', map { sprintf('%.0f', $_) } @{ $c->{$a}{$wl}{instr} }));
			if ($b && $c->{$b})
			{
				my ($d, $p) = diffs($c, $wl, $a, $b);
				$row .= sprintf(' %s | %s | %s |', $b, spread('%+.0f', @$d), spread('%+.3f %%', @$p));
			}
			else { $row .= ' | | |'; }
			my $mw = $c->{$a}{$wl}{waits};
			$row .= sprintf(' %s%s |', spread('%.2f', @{ $c->{$a}{$wl}{client_read} }),
				$mw ? '; ' . spread('%.2f', @$mw) : '');
			push @l, $row;
		}
		for my $mod (qw(module module-tsc module-100 module-tsc-100))
		{
			next unless $c->{$mod} && $c->{$mod}{$wl};
			my $fn = $c->{$mod}{$wl}{fn};
			my $calls = $c->{$mod}{$wl}{calls} // {};
			my $m = module_cost($c, $wl, $mod);
			push @l,
			  sprintf('| %s | | %s, pair 1 per transaction | calls of qzws_wait_start %.2f, qzws_wait_end %.2f (the dumps\' call records); instructions in qzws_wait_start %.1f, qzws_wait_end %.1f, qzws_wait_flush %.1f; per wait (the two hooks ÷ calls of the end hook) %.1f; timeouts: enable_timeout_after %.1f, disable_timeout %.1f, get_timeout_active %.1f | | | | |',
				$workload{$wl}, $mod, $calls->{qzws_wait_start} // 0, $calls->{qzws_wait_end} // 0,
				(map { $fn->{$_} // 0 } qw(qzws_wait_start qzws_wait_end qzws_wait_flush)),
				$m->{per_wait},
				(map { $fn->{$_} // 0 } qw(enable_timeout_after disable_timeout get_timeout_active)));
		}
		push @l,
		  sprintf('| %s | | timeouts and glibc, pair 1 per transaction | %s | | | | |',
			$workload{$wl},
			join('; ', map {
				my $fn = $c->{$_}{$wl}{fn};
				sprintf('%s: enable_timeout_after %.0f, disable_timeout %.0f, get_timeout_active %.0f, malloc + free + realloc %.0f',
					$_, $fn->{enable_timeout_after} // 0, $fn->{disable_timeout} // 0,
					$fn->{get_timeout_active} // 0,
					($fn->{malloc} // 0) + ($fn->{free} // 0) + ($fn->{realloc} // 0))
			} grep { $c->{$_} && $c->{$_}{$wl} } qw(stock patched qid module module-tsc stock-100 patched-100 qid-100 module-100 module-tsc-100)));
		my $pfn = $c->{patched}{$wl}{fn} // {};
		my $fn = $c->{module}{$wl}{fn} // {};
		push @l,
		  sprintf('| %s | | flush scheduling, pair 1 per transaction | patched: %s %.0f; module: %s %.0f (the flush hook and its rate limit) | | | | |',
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
		'2b. Waits per transaction at native speed (the same scripts, pgbench -c 1, counted by the module), and the hooks\' cost at that count',
		[
			'workload', 'transactions', 'waits/tx', 'ClientRead/tx', 'waits by event (all client backends, the run\'s and a few of its set-up connection and the reset\'s session)',
			'the module\'s own code per transaction: hooks per wait (callgrind, pair 1) x waits/tx + flush scheduling + idle-statistics timeout (both against qid, pair 1)', 'against qid'
		]);
	for my $wl (qw(sel tpcb))
	{
		my $v = $n->{$wl} or next;
		my $row = sprintf('| %s | %d | %.3f | %.3f | %s |', $workload{$wl}, $v->{n}, $v->{all},
			$v->{client_read}, $v->{events});
		if ($c && $c->{module} && $c->{module}{$wl})
		{
			my $m = module_cost($c, $wl);
			my $add = $m->{per_wait} * $v->{all} + $m->{scheduling} + $m->{timeout};
			$row .= sprintf(' %.1f x %.3f + %.0f + %.0f = %.0f | %+.3f %% |',
				$m->{per_wait}, $v->{all}, $m->{scheduling}, $m->{timeout}, $add,
				100 * $add / $m->{qid});
		}
		else { $row .= ' n/a | n/a |'; }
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
		'Ratios are taken round by round between runs of the same round, then summarised as median [min, max]; the A/A row is the qid server against itself in the same round.'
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
		"5. The SQL side (times taken in the server, $reps repeats, ms median [min, max])",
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
