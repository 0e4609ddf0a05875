# Where a query's time goes: qzws report --by query splits each query's time
# from pg_stat_statements into the waits the module measured under its query
# id, by class, and the rest.  Ground truth the test makes: a sleep and a
# computation of known lengths, a row lock held for a known time, parallel
# workers that sleep, a client that thinks inside a transaction; resets of
# either side inside a window; and the report without pg_stat_statements.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = PostgreSQL::Test::Cluster->new('query_time');
$node->init;
$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
max_worker_processes = 8
max_parallel_workers = 8
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION pg_stat_statements;
CREATE TABLE rows_locked (id int PRIMARY KEY, v int);
INSERT INTO rows_locked VALUES (1, 0);
CREATE TABLE sleepers (id int, pad text) WITH (fillfactor = 10, parallel_workers = 2);
INSERT INTO sleepers SELECT g, repeat('x', 1000) FROM generate_series(1, 8) g;
VACUUM ANALYZE sleepers;
CREATE ROLE monitor LOGIN IN ROLE pg_read_all_stats;
CREATE DATABASE nopgss;
});
$node->safe_psql('nopgss', 'CREATE EXTENSION qz_wait_states');
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

sub reset_both
{
	$node->safe_psql('postgres', 'SELECT qz_wait_states_reset(), pg_stat_statements_reset()');
}

# The report since the resets, as JSON and as the table
sub report
{
	my ($rc, $json_text, $err) = run_qzws('report', '--once', '--by', 'query', '--json', '-n', '0', @_, $conn);
	is($rc, 0, 'report exits 0') or diag $err;
	my ($rc2, $table) = run_qzws('report', '--once', '--by', 'query', '-n', '0', @_, $conn);
	return (decode_json($json_text), $table);
}

sub query_of
{
	my ($json, $pattern) = @_;
	my @match = grep { ($_->{query} // '') =~ $pattern } @{ $json->{queries} };
	return $match[0];
}

# The query-time table's rows, by the titles of its header line
sub time_rows
{
	my @lines = split /\n/, shift;
	my ($at) = grep { $lines[$_] =~ /^query  / } 0 .. $#lines;
	return () unless defined $at;
	my @titles = split /\s{2,}/, $lines[$at];
	my @rows;
	for my $line (@lines[ $at + 1 .. $#lines ])
	{
		last if $line eq '' || $line =~ /^(\(|[*+-] [a-z])/;
		my %row;
		@row{@titles} = split /\s{2,}/, $line;
		push @rows, \%row;
	}
	return @rows;
}

sub row_of
{
	my ($id, @rows) = @_;
	my @match = grep { $_->{queryid} eq $id } @rows;
	return $match[0];
}

sub sum_waits
{
	my $q = shift;
	my $sum = 0;
	$sum += $_ for values %{ $q->{wait_ms} };
	return $sum;
}

sub statements_of
{
	my $id = shift;
	return split /\|/, $node->safe_psql('postgres',
		"SELECT sum(calls), sum(total_exec_time + total_plan_time) FROM pg_stat_statements WHERE queryid = $id AND toplevel");
}

# The figures of a row agree with each other whatever the machine's speed:
# not waiting is the rest of the time, never negative
sub consistent
{
	my ($q, $name) = @_;
	my $rest = $q->{exec_ms} + $q->{plan_ms} - sum_waits($q);
	$rest = 0 if $rest < 0;
	# JSON carries nine significant digits
	ok(abs($q->{not_waiting_ms} - $rest) < 1e-6 * ($q->{exec_ms} + 1) && $q->{not_waiting_ms} >= 0,
		"$name: not waiting is the time minus the leader's waits, never negative")
	  or diag explain $q;
}

# A sleep and a computation of about 300 ms each: the computation sized on
# this machine first
my $n = 1_000_000;
for (1 .. 3)
{
	my $ms = $node->safe_psql('postgres', qq{
SELECT extract(epoch FROM clock_timestamp() - statement_timestamp()) * 1000
  FROM (SELECT sum(g) FROM (SELECT generate_series(1, $n) g) s) x});
	$n = int($n * 300 / ($ms > 1 ? $ms : 1));
}
reset_both();
$node->safe_psql('postgres', qq{
SELECT pg_sleep(0.3), sum(g) FROM (SELECT generate_series(1, $n) g) s;
SELECT pg_sleep(0.3), sum(g) FROM (SELECT generate_series(1, $n) g) s;
SELECT pg_sleep(0.05) WHERE 2 > 1 AND 'x' <> 'y';
SELECT pg_stat_force_next_flush();
});
my $svg = $node->basedir . '/query-time.svg';
my ($json, $table) = report('--svg', $svg);
my $q = query_of($json, qr/^SELECT pg_sleep\(\$1\), sum\(g\)/);
my ($calls, $time) = statements_of($q->{queryid});
is($q->{calls}, 2, 'sleep and compute: its calls');
is($q->{calls}, $calls, "sleep and compute: the calls of pg_stat_statements");
ok(abs($q->{exec_ms} + $q->{plan_ms} - $time) < 1e-3, 'sleep and compute: the time of pg_stat_statements')
  or diag "$q->{exec_ms} vs $time";
my $sleep = $q->{wait_ms}{Timeout} // 0;
ok($sleep >= 599 && $sleep <= $q->{exec_ms}, 'sleep and compute: the sleeps are its Timeout waits')
  or diag explain $q;
my $share = $sleep / $q->{exec_ms};
ok($share > 0.2 && $share < 0.8, 'sleep and compute: about half Timeout')
  or diag "Timeout share $share, computation sized at $n";
ok($q->{not_waiting_ms} / $q->{exec_ms} > 0.2, 'sleep and compute: about half not waiting')
  or diag explain $q;
consistent($q, 'sleep and compute');
my $row = row_of($q->{queryid}, time_rows($table));
ok($row && abs($row->{'Timeout_%'} - 100 * $share) < 0.1
	  && abs($row->{'not_waiting_%'} - 100 * $q->{not_waiting_ms} / $q->{exec_ms}) < 0.1
	  && $row->{calls} == 2,
	'sleep and compute: the table shows the shares of the JSON') or diag $table;
like($table, qr/^wait event  +query  .*\n(.*\n)*\neach query's time .*\nquery  +calls  +mean_ms  +running  +waiting  /m,
	'--by query: the waits by query and event, then the query times');

# The chart: a bar per query, split into its classes and not waiting, with
# the query's text escaped and its mean time
my $chart = slurp_file($svg);
my $mean = sprintf('%.0f', ($q->{exec_ms} + $q->{plan_ms}) / 2);
like($chart, qr{^<svg .*>SELECT pg_sleep\(\$1\), sum\(g\) FROM .*</text>\n(<rect [^\n]*\n)*<rect [^\n]*<title>Timeout: [^\n]*\n(<rect [^\n]*\n)*<rect [^\n]*<title>not waiting: [^\n]*\n<text [^>]*>mean \Q$mean\E ms · }s,
	'--svg: the query, its Timeout and not waiting, its mean time') or diag $chart;
like($chart, qr{>SELECT pg_sleep\(\$1\) WHERE \$2 &gt; \$3 AND \$4 &lt;&gt; \$5</text>}, '--svg: the query text escaped');

# The README's join of the two views, for users without qzws, says the same
my $readme = slurp_file('../../README.md');
my ($join) = $readme =~ /<!-- the join of the two views; [^\n]*-->\n```sql\n(.*?)```/s;
my ($timeout_pct, $not_waiting_pct) = split /\|/, $node->safe_psql('postgres',
	"SELECT timeout_pct, not_waiting_pct FROM ($join) j WHERE queryid = $q->{queryid}" =~ s/;\s*\)/)/r);
ok(defined $not_waiting_pct && abs($timeout_pct - 100 * $share) < 0.06
	  && abs($not_waiting_pct - 100 * $q->{not_waiting_ms} / $q->{exec_ms}) < 0.06,
	"the README's join: the shares of qzws") or diag "$timeout_pct, $not_waiting_pct";

# A query pg_stat_statements no longer has: its waits without a time
$node->safe_psql('postgres', "SELECT pg_stat_statements_reset(0, 0, $q->{queryid})");
($json, $table) = report();
my $gone = (grep { $_->{queryid} == $q->{queryid} } @{ $json->{queries} })[0];
ok($gone && !defined $gone->{exec_ms} && !defined $gone->{calls} && !defined $gone->{not_waiting_ms}
	  && ($gone->{wait_ms}{Timeout} // 0) == $sleep,
	'a query pg_stat_statements evicted: its waits, no time') or diag explain $gone;
$row = row_of($q->{queryid}, time_rows($table));
ok($row && $row->{calls} eq '-' && $row->{running} eq '-' && $row->{'not_waiting_%'} eq '-'
	  && $table =~ /^- no time from pg_stat_statements/m,
	'the table says it has no time') or diag $table;

# A query that only pg_stat_statements saw waiting on nothing: 0 waiting
my $quiet = (grep { ($_->{query} // '') =~ /^SELECT pg_stat_statements_reset\(\$1, \$2, \$3\)/ } @{ $json->{queries} })[0];
ok($quiet && $quiet->{calls} == 1 && sum_waits($quiet) == 0 && $quiet->{not_waiting_ms} == $quiet->{exec_ms},
	'a query without waits: 0 waiting, all its time not waiting') or diag explain $quiet;

# Blocked on a row lock for a known time
reset_both();
my $holder = $node->background_psql('postgres');
$holder->query_safe('BEGIN; SELECT * FROM rows_locked WHERE id = 1 FOR UPDATE');
my $waiter = $node->background_psql('postgres');
$waiter->query_until(qr/waiting/, "\\echo waiting\nBEGIN;\nUPDATE rows_locked SET v = v + 2 WHERE id = 1;\n");
$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'UPDATE rows_locked SET v = v + 2%')})
  or die 'the update did not block';
my $blocked = time;
usleep(10_000) while time - $blocked < 1.0;
$holder->query_safe('COMMIT');
my $held = 1000 * (time - $blocked);
$waiter->query_safe('COMMIT');
$waiter->query_safe('SELECT pg_stat_force_next_flush()');
($json, $table) = report();
$q = query_of($json, qr/^UPDATE rows_locked SET v = v \+ \$1/);
my $lock = $q->{wait_ms}{Lock} // 0;
ok($lock >= $held - 1 && $lock <= $q->{exec_ms}, 'row lock: the time it was blocked is its Lock waits')
  or diag "held $held ms: " . explain $q;
ok($lock / $q->{exec_ms} > 0.9, 'row lock: its share near 100 %') or diag explain $q;
consistent($q, 'row lock');
$row = row_of($q->{queryid}, time_rows($table));
ok($row && $row->{'Lock_%'} > 90, 'row lock: the table shows the share') or diag $table;

# Parallel workers that sleep, under the leader's query id: their waits in
# their own column, whatever they add up to against the leader's time
reset_both();
my $parallel = q{
SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2; SET parallel_leader_participation = off;
SET cpu_tuple_cost = 1;
};
my $sleepers = q{SELECT count(*) FROM sleepers WHERE pg_sleep(0.05)::text = ''};
like($node->safe_psql('postgres', $parallel . "EXPLAIN $sleepers"),
	qr/Workers Planned: 2\n.*Parallel Seq Scan on sleepers.*\n.*Filter: .*pg_sleep/,
	'parallel: the workers sleep, the leader gathers');
$node->safe_psql('postgres', $parallel . qq{
$sleepers;
SELECT pg_stat_force_next_flush();
});
($json, $table) = report();
$q = query_of($json, qr/^SELECT count\(\*\) FROM sleepers/);
ok($q->{workers_wait_ms} >= 8 * 50 - 1, "parallel: the workers' sleeps in their own column")
  or diag explain $q;
note "parallel: leader's time $q->{exec_ms} ms, its workers' waits $q->{workers_wait_ms} ms";
ok(($q->{wait_ms}{Timeout} // 0) == 0 && ($q->{wait_ms}{IPC} // 0) > 0,
	'parallel: the leader waits for its workers, not on their sleeps') or diag explain $q;
consistent($q, 'parallel');
$row = row_of($q->{queryid}, time_rows($table));
ok($row && $row->{workers} > 0 && $row->{'not_waiting_%'} >= 0, 'parallel: the table shows the workers apart')
  or diag $table;
ok(!(grep { /^-\d/ } map { my %r = %$_; delete $r{queryid}; values %r } time_rows($table)),
	'parallel: no negative figure') or diag $table;

# A client that thinks inside a transaction after a statement: the ClientRead
# under the statement's query id is idle, apart from its time
reset_both();
my $client = $node->background_psql('postgres');
$client->query_safe('BEGIN');
$client->query_safe('SELECT count(*) FROM rows_locked WHERE v >= 0');
my $thought = time;
usleep(10_000) while time - $thought < 0.5;
$client->query_safe('COMMIT');
$client->query_safe('SELECT pg_stat_force_next_flush()');
($json, $table) = report();
$q = query_of($json, qr/^SELECT count\(\*\) FROM rows_locked/);
ok($q->{idle_ms} >= 499, 'idle in transaction: the client read under its query id is idle time')
  or diag explain $q;
ok($q->{exec_ms} < $q->{idle_ms} && !exists $q->{wait_ms}{Client},
	'idle in transaction: not counted as its execution') or diag explain $q;
consistent($q, 'idle in transaction');
$row = row_of($q->{queryid}, time_rows($table));
ok($row && $row->{idle} > 0, 'idle in transaction: the table shows it apart') or diag $table;
$_->quit for $holder, $waiter, $client;

# A nested statement waits under its top-level statement's query id, which
# pg_stat_statements times with its nested statements: with track = all it
# keeps the nested one's row too, which the report leaves out
$node->safe_psql('postgres',
	q{CREATE FUNCTION nap() RETURNS void LANGUAGE plpgsql AS $$BEGIN PERFORM pg_sleep(0.2); END$$});
reset_both();
$node->safe_psql('postgres', q{
SET pg_stat_statements.track = 'all';
SELECT nap();
SELECT pg_stat_force_next_flush();
});
($json, $table) = report();
$q = query_of($json, qr/^SELECT nap\(\)/);
ok($q && $q->{calls} == 1 && ($q->{wait_ms}{Timeout} // 0) >= 199 && $q->{wait_ms}{Timeout} <= $q->{exec_ms},
	"nested: the function's sleep is its caller's Timeout, within the caller's time") or diag explain $q;
my $nested = $node->safe_psql('postgres',
	q{SELECT queryid FROM pg_stat_statements WHERE NOT toplevel AND query LIKE '%pg_sleep%'});
ok($nested && !(grep { $_->{queryid} == $nested } @{ $json->{queries} }),
	"nested: track = all's row of the nested statement is not a query of its own") or diag "nested $nested";

# A window with a reset of either side inside it: the rows are marked
sub start_report
{
	my %r = (out => '', err => '');
	$r{h} = IPC::Run::start([ $qzws, 'report', '--by', 'query', @_ ],
		'<', \undef, '>', \$r{out}, '2>', \$r{err});
	$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws'
                 AND state = 'idle' AND query LIKE '%pg_stat_statements_info%')})
	  or do { $r{h}->kill_kill; die "the report took no first reading: $r{err}" };
	return \%r;
}
for my $case (
	[ 'pg_stat_statements', 'SELECT pg_stat_statements_reset()',
	  'SELECT 1 AS a, pg_sleep(0.01)', qr/^SELECT \$1 AS a, pg_sleep/ ],
	[ 'qz_wait_states', 'SELECT qz_wait_states_reset()',
	  'SELECT pg_sleep(0.01), 2 AS b', qr/^SELECT pg_sleep\(\$1\), \$2 AS b/ ])
{
	my ($side, $reset, $query, $pattern) = @$case;
	my $r = start_report('-i', '3', '-n', '0', '--json', $conn);
	$node->safe_psql('postgres', "$query; SELECT pg_stat_force_next_flush()");
	$node->safe_psql('postgres', $reset);
	$node->safe_psql('postgres', "$query; SELECT pg_stat_force_next_flush()");
	$r->{h}->finish;
	$json = decode_json($r->{out});
	$q = query_of($json, $pattern);
	ok($q && $q->{affected}, "a reset of $side inside the window marks the row") or diag $r->{out};
	ok(!(grep { ($_->{not_waiting_ms} // 0) < 0 } @{ $json->{queries} }), "reset of $side: no negative figure");
}
my $r = start_report('-i', '2', '-n', '0', $conn);
$node->safe_psql('postgres', 'SELECT pg_stat_statements_reset()');
$r->{h}->finish;
like($r->{out}, qr/^pg_stat_statements was reset at \d\d:\d\d:\d\d, inside the window: .*every row marked \*\)$/m,
	'the table says pg_stat_statements was reset inside the window');

# top's grouping by query: the waits by query and event, then the query
# times, on one screen
{
	my ($in, $screen) = ('', '');
	my $h = IPC::Run::start([ $qzws, 'top', '-i', '0.3', $conn ],
		'<pty<', \$in, '>pty>', \$screen,
		IPC::Run::timeout($PostgreSQL::Test::Utils::timeout_default));
	$h->pump until $screen =~ /qzws top · .* · window /;
	$in .= 'g';
	$h->pump until $screen =~ /by query.*wait event  +query  .*each query's time .*query  +calls  +mean_ms  +running  +waiting  /s;
	pass('top, grouped by query: the waits by query and event, then the query times');
	$in .= 'q';
	$h->finish;
	is($h->result(0), 0, 'top exits 0');
}

# Without pg_stat_statements, or without the right to read it: one line, and
# the waits by query and event as before
my $bare = PostgreSQL::Test::Cluster->new('not_preloaded');
$bare->init;
$bare->append_conf('postgresql.conf', "shared_preload_libraries = 'qz_wait_states'");
$bare->start;
$bare->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION pg_stat_statements');

for my $case (
	[ 'not created', $node->connstr('nopgss'), undef,
	  qr/^no query times \(pg_stat_statements is not created in database "nopgss"\): the waits by query and event only$/ ],
	[ 'not readable', "$conn user=monitor",
	  'REVOKE SELECT ON pg_stat_statements FROM PUBLIC',
	  qr/^no query times \(role "monitor" cannot read pg_stat_statements: permission denied for view pg_stat_statements\): the waits by query and event only$/ ],
	[ 'not preloaded', $bare->connstr('postgres'), undef,
	  qr/^no query times \(role "\w+" cannot read pg_stat_statements: pg_stat_statements must be loaded via "shared_preload_libraries"\): the waits by query and event only$/ ])
{
	my ($name, $target, $before, $line) = @$case;
	$node->safe_psql('postgres', $before) if $before;
	my ($rc, $out, $err) = run_qzws('report', '--once', '--by', 'query', $target);
	my @said = grep { /^no query times/ } split /\n/, $out;
	ok($rc == 0 && @said == 1 && $said[0] =~ $line, "$name: one line says why") or diag "rc $rc: $out$err";
	like($out, qr/^wait event  +query  +waiting  /m, "$name: the waits by query and event");
	unlike($out, qr/^query  +calls  /m, "$name: no query times");
	my ($rc2, $json_text) = run_qzws('report', '--once', '--by', 'query', '--json', $target);
	$json = decode_json($json_text);
	ok($rc2 == 0 && !defined $json->{queries} && $json->{queries_unavailable} =~ $line && @{ $json->{states} },
		"$name: --json says so too") or diag $json_text;
	# the texts are missing for the same reason, and only it
	my ($why) = $json->{queries_unavailable} =~ /^no query times \((.*)\): the waits/;
	$why =~ s/.*: //;
	ok(($json->{query_texts_missing} // '') =~ /^no query texts: / && $json->{query_texts_missing} !~ /SQL_ASCII/
		  && index($json->{query_texts_missing}, $why) >= 0,
		"$name: --json says why the texts are missing") or diag $json_text;
}
$node->safe_psql('postgres', 'GRANT SELECT ON pg_stat_statements TO PUBLIC');

done_testing();
