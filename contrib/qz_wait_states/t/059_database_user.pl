# qzws on a server that keeps its waits by database and role
# (qz_wait_states.track_database_user): the groupings by database and by
# user, the filters --only-database and --only-role, each query's time
# joined to pg_stat_statements by database and role, the query ids a role
# sees of its own waits, the history by role; and the clear refusal of all
# that where the server has the setting off or the extension lacks the
# columns.  Ground truth: a statement of known waits run as two roles in two
# databases, 3, 4 and 5 times.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use HTTP::Tiny;
use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsExporters;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('qzws_database_user');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
qz_wait_states.track_database_user = on
qz_wait_states.history_interval = 1
listen_addresses = '127.0.0.1'
});
$node->start;
$node->safe_psql(
	'postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION pg_stat_statements;
CREATE ROLE regress_r1 LOGIN;
CREATE ROLE regress_r2 LOGIN;
CREATE DATABASE regress_db1;
CREATE DATABASE regress_db2;
CREATE DATABASE regress_old;
CREATE ROLE prometheus LOGIN IN ROLE pg_monitor;
});
$node->safe_psql($_, 'CREATE EXTENSION qz_wait_states') for qw(regress_db1 regress_db2);
$node->safe_psql('regress_old', q{CREATE EXTENSION qz_wait_states VERSION '1.3'});

my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

# One session of a role in a database sleeps $n times in the same statement
# (20 ms of Timeout:PgSleep each); its exit merges the waits.
sub sleeps
{
	my ($db, $role, $n) = @_;
	$node->safe_psql($db, join(";\n", ('SELECT pg_sleep(0.02)') x $n),
		extra_params => [ '-U', $role ]);
	return;
}

$node->safe_psql('postgres', 'SELECT qz_wait_states_reset(), pg_stat_statements_reset()');
sleeps('regress_db1', 'regress_r1', 3);
sleeps('regress_db2', 'regress_r1', 4);
sleeps('regress_db1', 'regress_r2', 5);

# report --once (or of the history) as JSON: its PgSleep states (idle waits) as "name=calls" by the field
# the grouping adds, sorted
our $target = $conn;

sub pgsleep_states
{
	my ($field, @args) = @_;
	# a past window is read at once
	my @once = (grep { $_ eq '--since' } @args) ? () : ('--once');
	my ($rc, $out, $err) = run_qzws('report', @once, '--json', '--idle', '-n', '0', @args, $target);
	return "exit $rc: $err" if $rc != 0;
	my $json = decode_json($out);
	return join ' ', sort map { ($field ? ($_->{$field} // 'null') . '=' : '') . $_->{calls} }
	  grep { ($_->{wait_event} // '') eq 'PgSleep' } @{ $json->{states} };
}

# The groupings and the filters, alone and together
for my $case (
	[ 'by database', 'database', [ '--by', 'database' ], 'regress_db1=8 regress_db2=4' ],
	[ 'by user', 'user', [ '--by', 'user' ], 'regress_r1=7 regress_r2=5' ],
	[ 'one database', undef, [ '--only-database', 'regress_db2' ], '4' ],
	[ 'one role, by database', 'database', [ '--only-role', 'regress_r2', '--by', 'database' ],
		'regress_db1=5' ],
	[ 'a database and a role', 'user',
		[ '--only-database', 'regress_db1', '--only-role', 'regress_r1', '--by', 'user' ],
		'regress_r1=3' ],
	[ 'two databases and a role, by database', 'database',
		[ qw(--only-database regress_db1 --only-database regress_db2 --only-role regress_r1 --by database) ],
		'regress_db1=3 regress_db2=4' ],
	[ 'a role of no waits', undef, [ '--only-role', 'pg_monitor' ], '' ])
{
	my ($name, $field, $args, $expected) = @$case;
	is(pgsleep_states($field, @$args), $expected, "$name: the PgSleep waits");
}
my $db2_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'regress_db2'});
is(pgsleep_states(undef, '--only-database', $db2_oid), '4', 'a database given by its oid');

# The table says the grouping's names and the filter
my ($rc, $out, $err) = run_qzws('report', '--once', '--by', 'user', '--idle', '--only-database', 'regress_db1', $conn);
is($rc, 0, 'the table by user, one database') or diag $err;
like($out, qr/^user\s+wait event\s+waiting/m, 'the table has a column of users');
like($out, qr/^regress_r2\s+Timeout:PgSleep\s/m, 'a row of a role and its event');
like($out, qr/^only the waits of database "regress_db1"$/m, 'the header names the filter');

# top, one database: g goes from backend to database, user and back to event
{
	my ($in, $screen) = ('', '');
	my $h = IPC::Run::start([ $qzws, 'top', '-i', '0.3', '--idle', '--by', 'backend',
			'--only-database', 'regress_db2', $conn ],
		'<pty<', \$in, '>pty>', \$screen,
		IPC::Run::timeout($PostgreSQL::Test::Utils::timeout_default));
	$h->pump until $screen =~ /grouping \(by backend\)/;
	$in .= 'g';
	$h->pump until $screen =~ /grouping \(by database\).*database +wait event +waiting/s;
	pass('top: g from backend to database, with a column of databases');
	$in .= 'g';
	$h->pump until $screen =~ /grouping \(by user\).*user +wait event +waiting/s;
	pass('then to user, with a column of roles');
	$in .= 'g';
	$h->pump until $screen =~ /grouping \(by event\)/;
	pass('and back to event');
	$in .= 'q';
	$h->finish;
	is($h->result(0), 0, 'top exits 0');
}

# Processes without a database: "(none)" in the table, null in JSON
($rc, $out) = run_qzws('report', '--once', '--by', 'database', '--idle', '-n', '0', $conn);
like($out, qr/^\(none\)\s+Activity:/m, 'the waits of processes without a database, in the table');
($rc, $out) = run_qzws('report', '--once', '--by', 'database', '--idle', '-n', '0', '--json', $conn);
ok((grep { !defined $_->{database} && $_->{wait_event_type} eq 'Activity' }
	  @{ decode_json($out)->{states} }), 'and in JSON, null');

# Each query's time: the statement run in two databases as two roles is
# three rows, each with the calls and time pg_stat_statements has for its
# database and role, not their sum
($rc, $out, $err) = run_qzws('report', '--once', '--by', 'query', '--json', '-n', '0', $conn);
is($rc, 0, 'report by query') or diag $err;
my @rows = grep { ($_->{query} // '') =~ /pg_sleep/ } @{ decode_json($out)->{queries} };
is(join(' ', sort map { "$_->{database}/$_->{user}=$_->{calls}" } @rows),
	'regress_db1/regress_r1=3 regress_db1/regress_r2=5 regress_db2/regress_r1=4',
	'a row per database and role, with its own calls');
for my $row (@rows)
{
	my $exec = $node->safe_psql('postgres', qq{
SELECT total_exec_time + total_plan_time FROM pg_stat_statements s
  JOIN pg_database d ON d.oid = s.dbid JOIN pg_roles r ON r.oid = s.userid
 WHERE d.datname = '$row->{database}' AND r.rolname = '$row->{user}' AND toplevel
   AND queryid = $row->{queryid}});
	ok(abs($row->{exec_ms} + $row->{plan_ms} - $exec) < 0.01,
		"$row->{database}/$row->{user}: the time of its own entry") or diag "$exec: " . explain $row;
	# sleeps of 20 ms, each counted once: no other row's waits in it
	my $slept = $row->{wait_ms}{Timeout} // 0;
	ok($slept >= 20 * $row->{calls} && $slept < 20 * $row->{calls} + 15 * $row->{calls},
		"$row->{database}/$row->{user}: its own waits") or diag explain $row;
}
($rc, $out) = run_qzws('report', '--once', '--by', 'query', '-n', '0', '--only-role', 'regress_r2', $conn);
like($out, qr/^SELECT pg_sleep\(\$1\)\s+regress_db1\s+regress_r2\s+5\s/m,
	'the table of query times: database, user and the calls of one role');

# A role without pg_read_all_stats sees the query ids of its own waits:
# grouped by query, its 7 sleeps under their query id, the other role's 5
# without one
($rc, $out, $err) = run_qzws('report', '--once', '--by', 'query', '--json', '--idle', '-n', '0',
	$node->connstr('postgres') . ' user=regress_r1');
is($rc, 0, 'a plain role groups by query') or diag $err;
my $json = decode_json($out);
ok($json->{query_ids_own_only} && !$json->{query_ids_hidden}, 'JSON says it sees the ids of its own waits only');
like(
	(run_qzws('report', '--once', '--by', 'query', $node->connstr('postgres') . ' user=regress_r1'))[1],
	qr/^query ids of other roles' waits are hidden from this role /m, 'and so does the header');
is(join(' ', sort map { (defined $_->{queryid} ? 'id' : 'null') . "=$_->{calls}" }
	  grep { $_->{wait_event} eq 'PgSleep' } @{ $json->{states} }),
	'id=7 null=5', 'its own waits with their query id only');
is(join(' ', sort map { "$_->{database}/$_->{user}=$_->{calls}" }
	  grep { ($_->{query} // '') =~ /pg_sleep/ } @{ $json->{queries} }),
	'regress_db1/regress_r1=3 regress_db2/regress_r1=4', 'and the times of its own statements');

# The history by user, once a sample holds the waits
my $history = '';
for (1 .. 100)
{
	$history = pgsleep_states('user', '--since', '-1 h', '--by', 'user');
	last if $history eq 'regress_r1=7 regress_r2=5';
	usleep(100_000);
}
is($history, 'regress_r1=7 regress_r2=5', 'the history by user');
is(pgsleep_states('database', '--since', '-1 h', '--by', 'database', '--only-role', 'regress_r1'),
	'regress_db1=3 regress_db2=4', 'the history by database, of one role');

# The exporters' files, run by the real exporters where they are unpacked:
# a series per database and role of the waits
SKIP:
{
	my $bindir = $ENV{QZWS_EXPORTERS};
	skip 'QZWS_EXPORTERS does not name the exporters', 4
	  unless $bindir && -x "$bindir/prometheus-postgres-exporter"
	  && -x "$bindir/prometheus-sql-exporter";
	my $dsn = 'postgres://prometheus@127.0.0.1:' . $node->port . '/postgres?sslmode=disable';
	my ($pe_port, $se_port, @exporters) = start_exporters($bindir, $dsn);

	# The PgSleep series of a name as "database/role=value", sorted, once
	# the scrape has them
	my $scrape = sub {
		my ($port, $name, $db_label, $role_label) = @_;
		my $found = '';
		for (1 .. 60)
		{
			my $r = HTTP::Tiny->new(timeout => 10)->get("http://127.0.0.1:$port/metrics");
			my @series;
			for (split /\n/, $r->{success} ? $r->{content} : '')
			{
				next unless /^$name\{([^}]*wait_event="PgSleep"[^}]*)\} (\S+)$/;
				my ($labels, $value) = ($1, $2);
				my %l = $labels =~ /(\w+)="([^"]*)"/g;
				push @series, "$l{$db_label}/$l{$role_label}=$value";
			}
			$found = join ' ', sort @series;
			return $found if @series == 3;
			sleep 1;
		}
		return $found;
	};
	my $pairs = 'regress_db1/regress_r1=%d regress_db1/regress_r2=%d regress_db2/regress_r1=%d';
	for my $case (
		[ 'postgres exporter', $pe_port, '', 'database', 'user' ],
		[ 'SQL exporter', $se_port, 'sql_', 'datname', 'usename' ])
	{
		my ($name, $port, $prefix, @labels) = @$case;
		is($scrape->($port, "${prefix}qz_wait_states_calls", @labels), sprintf($pairs, 3, 5, 4),
			"$name: the waits of each database and role");
		is($scrape->($port, "${prefix}qz_wait_states_duration_seconds_count", @labels),
			sprintf($pairs, 3, 5, 4), "$name: the histograms of each database and role");
	}
	$_->kill_kill for @exporters;
}

# Names that are no database or role
for my $case ([ 'database', 'regress_none' ], [ 'role', 'regress_none' ])
{
	my ($what, $name) = @$case;
	($rc, $out, $err) = run_qzws('report', '--once', "--only-$what", $name, $conn);
	is("$rc $err", qq{2 qzws: no $what "$name" on this server\n}, "an unknown $what");
}

# A role and a database dropped since their waits: shown, and picked, by oid
$node->safe_psql('postgres', 'CREATE ROLE regress_gone LOGIN');
my $gone = $node->safe_psql('postgres', q{SELECT 'regress_gone'::regrole::oid});
sleeps('postgres', 'regress_gone', 2);
$node->safe_psql('postgres', 'DROP ROLE regress_gone; DROP DATABASE regress_db2');
is(pgsleep_states('user', '--by', 'user'), "$gone=2 regress_r1=7 regress_r2=5", 'a dropped role, by its oid');
is(pgsleep_states('database', '--by', 'database', '--only-role', 'regress_r1'),
	"$db2_oid=4 regress_db1=3", 'a dropped database, by its oid');
is(pgsleep_states('user', '--by', 'user', '--only-role', $gone), "$gone=2", 'a filter by the oid of a dropped role');

# An extension of 1.3, without the columns: the report as before, the
# groupings and filters refused
{
	local $target = $node->connstr('regress_old');
	# the 3 + 4 + 5 sleeps and the dropped role's 2
	is(pgsleep_states(undef), '14', 'extension 1.3: the waits of every database and role in one state');
}
my $old = qq{qz_wait_states 1.3 in database "regress_old" has no columns dbid and userid: }
  . "run ALTER EXTENSION qz_wait_states UPDATE\n";
($rc, $out, $err) = run_qzws('report', '--once', '--by', 'database', $node->connstr('regress_old'));
is("$rc $err", "2 qzws: --by database needs the waits by database and role: the extension $old",
	'extension 1.3: no grouping by database');

# With the setting off
my $off = PostgreSQL::Test::Cluster->new('qzws_setting_off');
$off->init;
$off->append_conf('postgresql.conf', "shared_preload_libraries = 'qz_wait_states'\n");
$off->start;
$off->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
my $why = "qz_wait_states.track_database_user is off on this server: set it to on and restart the server\n";
for my $case (
	[ '--by database', [ 'report', '--once', '--by', 'database' ] ],
	[ '--by user', [ 'report', '--once', '--by', 'user' ] ],
	[ '--by user', [ 'report', '--since', '-1 h', '--by', 'user' ] ],
	[ '--by database', [ 'top', '--by', 'database' ] ],
	[ '--only-database', [ 'report', '--once', '--only-database', 'postgres' ] ],
	[ '--only-role', [ 'top', '--only-role', 'regress_r1' ] ])
{
	my ($what, $args) = @$case;
	($rc, $out, $err) = run_qzws(@$args, $off->connstr('postgres'));
	is("$rc $err", "2 qzws: $what needs the waits by database and role: $why",
		"setting off: @$args refused");
}

done_testing();
