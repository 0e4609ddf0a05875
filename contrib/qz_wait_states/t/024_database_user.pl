# qz_wait_states.track_database_user: the database and the role of the
# statement are part of every record's key.  The same query and event in
# two databases and for two roles are three records, each with its own
# dbid and userid; a role sees the query ids of its own records only; the
# records survive a clean restart; the statistics file of one setting
# loads under the other; with the setting off, one record with no database
# or role.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('database_user');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states,pg_stat_statements'
qz_wait_states.track_database_user = on
qz_wait_states.history_interval = 1
compute_query_id = on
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
});
$node->safe_psql($_, 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION pg_stat_statements')
  for qw(regress_db1 regress_db2);

my %oid = map {
	$_ => $node->safe_psql('postgres', "SELECT oid FROM pg_database WHERE datname = '$_'")
} qw(regress_db1 regress_db2);
$oid{$_} = $node->safe_psql('postgres', "SELECT '$_'::regrole::oid")
  for qw(regress_r1 regress_r2);

# The same statement, whose waits are all Timeout:PgSleep, $n times in one
# session of a role in a database; the session's exit merges them.
sub sleeps
{
	my ($db, $role, $n) = @_;
	$node->safe_psql($db, 'SELECT pg_sleep(0.002)' . (";\nSELECT pg_sleep(0.002)" x ($n - 1)),
		extra_params => [ '-U', $role ]);
	return;
}

# The PgSleep records as database name, role name, calls and whether the
# reader sees the query id, sorted
sub pgsleep_rows
{
	my (%o) = @_;
	return $node->safe_psql(
		$o{db} // 'postgres', q{
SELECT coalesce(d.datname, '-'), coalesce(r.rolname, '-'), s.calls,
       s.queryid IS NOT NULL
  FROM qz_wait_states s
  LEFT JOIN pg_database d ON d.oid = s.dbid
  LEFT JOIN pg_roles r ON r.oid = s.userid
 WHERE s.wait_event = 'PgSleep'
 ORDER BY 1, 2},
		$o{role} ? (extra_params => [ '-U', $o{role} ]) : ());
}

$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
sleeps('regress_db1', 'regress_r1', 3);
sleeps('regress_db2', 'regress_r1', 4);
sleeps('regress_db1', 'regress_r2', 5);

my $three = "regress_db1|regress_r1|3|t\nregress_db1|regress_r2|5|t\nregress_db2|regress_r1|4|t";
is($node->safe_psql('postgres', q{
SELECT coalesce(d.datname, '-'), coalesce(r.rolname, '-'), s.calls, s.queryid IS NOT NULL
  FROM qz_wait_states s
  LEFT JOIN pg_database d ON d.oid = s.dbid
  LEFT JOIN pg_roles r ON r.oid = s.userid
 WHERE s.wait_event = 'PgSleep' ORDER BY 1, 2}),
	$three, 'two databases, two roles: three records, exactly');
is($node->safe_psql('postgres',
		q{SELECT count(DISTINCT queryid) FROM qz_wait_states WHERE wait_event = 'PgSleep'}),
	'1', 'the three records share one query id');

# The same split in every reader of the shared table
is($node->safe_psql('postgres', q{
SELECT (SELECT count(*) FROM qz_wait_states_live WHERE wait_event = 'PgSleep'),
       (SELECT count(DISTINCT (dbid, userid)) FROM qz_wait_states_histogram
         WHERE wait_event = 'PgSleep'),
       (SELECT sum(calls) FROM qz_wait_states_histogram WHERE wait_event = 'PgSleep')}),
	'3|3|12', 'the live and histogram views have the three records');

# Processes without a database or role have NULL
$node->poll_query_until('postgres',
	q{SELECT count(*) > 0 FROM qz_wait_states WHERE backend_type IN ('checkpointer', 'walwriter')})
  or die 'no waits of the checkpointer or the WAL writer';
is($node->safe_psql('postgres', q{
SELECT count(*) FROM qz_wait_states
 WHERE backend_type IN ('checkpointer', 'walwriter') AND (dbid IS NOT NULL OR userid IS NOT NULL)}),
	'0', 'the checkpointer and the WAL writer have no database or role');

# Privacy: a role sees the query ids of its own records only;
# pg_read_all_stats sees all
like(pgsleep_rows(role => 'regress_r1'),
	qr/^regress_db1\|regress_r1\|3\|t\nregress_db1\|regress_r2\|5\|f\nregress_db2\|regress_r1\|4\|t$/,
	'regress_r1 sees the query ids of its own records');
like(pgsleep_rows(role => 'regress_r2'),
	qr/^regress_db1\|regress_r1\|3\|f\nregress_db1\|regress_r2\|5\|t\nregress_db2\|regress_r1\|4\|f$/,
	'regress_r2 likewise');
$node->safe_psql('postgres', 'GRANT pg_read_all_stats TO regress_r2');
is(pgsleep_rows(role => 'regress_r2'), $three, 'with pg_read_all_stats: every query id');
$node->safe_psql('postgres', 'REVOKE pg_read_all_stats FROM regress_r2');

# The role is the one the statement runs as: after SET ROLE, the new one
$node->safe_psql('postgres', 'GRANT regress_r2 TO regress_r1');
$node->safe_psql('regress_db2', "SET ROLE regress_r2; SELECT pg_sleep(0.002)",
	extra_params => [ '-U', 'regress_r1' ]);
is($node->safe_psql('postgres', qq{
SELECT calls FROM qz_wait_states
 WHERE wait_event = 'PgSleep' AND dbid = $oid{regress_db2} AND userid = $oid{regress_r2}}),
	'1', 'after SET ROLE, the waits are the new role\'s');

# Inside a security-definer function, the waits are those of the statement
# that called it, as pg_stat_statements counts it: of the calling role
$node->safe_psql('regress_db1', q{
CREATE FUNCTION regress_nap() RETURNS void LANGUAGE sql SECURITY DEFINER
  AS 'SELECT pg_sleep(0.002)';
ALTER FUNCTION regress_nap() OWNER TO regress_r2;
GRANT EXECUTE ON FUNCTION regress_nap() TO regress_r1;
});
$node->safe_psql('regress_db1', 'SELECT regress_nap()', extra_params => [ '-U', 'regress_r1' ]);
is($node->safe_psql('postgres', qq{
SELECT string_agg(r.rolname, ',') FROM qz_wait_states s JOIN pg_roles r ON r.oid = s.userid
 WHERE s.wait_event = 'PgSleep' AND s.dbid = $oid{regress_db1}
   AND s.queryid = (SELECT queryid FROM pg_stat_statements WHERE query = 'SELECT regress_nap()')}),
	'regress_r1', 'a security-definer function\'s waits are the caller\'s');

# Every record of a client backend's statement has its pg_stat_statements
# row on (userid, dbid, queryid)
is($node->safe_psql('postgres', q{
SELECT count(*), count(p.queryid)
  FROM qz_wait_states s
  LEFT JOIN (SELECT DISTINCT userid, dbid, queryid FROM pg_stat_statements) p USING (userid, dbid, queryid)
 WHERE s.wait_event = 'PgSleep' AND s.backend_type = 'client backend'}),
	'5|5', 'each record joins pg_stat_statements on (userid, dbid, queryid)');

# A wait in progress shows its database and role
my $waiter = $node->background_psql('regress_db2',
	connstr => $node->connstr('regress_db2') . ' user=regress_r1');
my $pid = $waiter->query_safe('SELECT pg_backend_pid()');
$waiter->query_until(qr/sleeping/, "\\echo sleeping\nSELECT pg_sleep(60);\n");
$node->poll_query_until('postgres', qq{
SELECT dbid = $oid{regress_db2} AND userid = $oid{regress_r1}
  FROM qz_wait_states_current WHERE pid = $pid AND wait_event = 'PgSleep'})
  or die 'the wait in progress never showed its database and role';
pass('a wait in progress shows its database and role');
# the cancel ends the session's psql, which stops on the error
$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
eval { $waiter->quit };

# The history's kept rows carry them too
$node->poll_query_until('postgres', qq{
SELECT count(DISTINCT (dbid, userid)) >= 3 FROM qz_wait_states_history
 WHERE wait_event = 'PgSleep' AND kept AND dbid IN ($oid{regress_db1}, $oid{regress_db2})})
  or die 'no sample with the three records';
pass('the history keeps the database and the role of its rows');
is($node->safe_psql('postgres',
		q{SELECT count(*) FROM qz_wait_states_history WHERE NOT kept AND (dbid IS NOT NULL OR userid IS NOT NULL)}),
	'0', 'the rest of a sample has no database or role');

# A clean restart keeps them, in the file of the records with their scope
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
sleeps('regress_db1', 'regress_r1', 3);
sleeps('regress_db2', 'regress_r1', 4);
sleeps('regress_db1', 'regress_r2', 5);
my $records = q{
SELECT dbid, userid, queryid, calls, total_time, min_time, max_time, first_seen, max_time_at
  FROM qz_wait_states WHERE wait_event = 'PgSleep' ORDER BY dbid, userid};
my $before = $node->safe_psql('postgres', $records);
$node->stop;
my $stat_file = $node->data_dir . '/pg_stat/qz_wait_states.stat';
is(unpack('L', slurp_file($stat_file)), 0x20270104, 'the file of records with their scope');
$node->start;
is($node->safe_psql('postgres', $records), $before, 'clean restart: the three records, exactly');
is(pgsleep_rows(), $three, 'clean restart: three records with their database and role');

# Saved with the setting on, loaded with it off: each key's records merged
my $merged = $node->safe_psql('postgres', q{
SELECT sum(calls), round(sum(total_time)::numeric, 6), min(min_time), max(max_time), min(first_seen)
  FROM qz_wait_states WHERE wait_event = 'PgSleep'});
$node->stop;
$node->append_conf('postgresql.conf', 'qz_wait_states.track_database_user = off');
my $offset = -s $node->logfile;
$node->start;
like(slurp_file($node->logfile, $offset),
	qr/LOG:  qz_wait_states merged the \d+ records of file "pg_stat\/qz_wait_states\.stat" into \d+ records without databases and roles\n.*DETAIL:  The file was saved with qz_wait_states\.track_database_user on\./,
	'the merge is logged');
is($node->safe_psql('postgres', q{
SELECT count(*), sum(calls), round(sum(total_time)::numeric, 6), min(min_time), max(max_time),
       min(first_seen), count(dbid), count(userid)
  FROM qz_wait_states WHERE wait_event = 'PgSleep'}),
	"1|$merged|0|0", 'setting off, file with scopes: one record, the figures of the three');
is($node->safe_psql('postgres', q{
SELECT sum(calls), count(*) FILTER (WHERE lower_ms IS NULL)
  FROM qz_wait_states_histogram WHERE wait_event = 'PgSleep'}),
	'12|0', 'the histograms merged with their records, every wait in a bucket');

# Setting off: the same statement by two roles in two databases is one record
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
sleeps('regress_db1', 'regress_r1', 2);
sleeps('regress_db2', 'regress_r2', 3);
is(pgsleep_rows(), '-|-|5|t', 'setting off: one record, without database or role');
$node->stop;
is(unpack('L', slurp_file($stat_file)), 0x20260324, 'setting off: the file of plain records');

# Saved with the setting off, loaded with it on: the records, with no
# database and role, beside the new ones
$node->append_conf('postgresql.conf', 'qz_wait_states.track_database_user = on');
$offset = -s $node->logfile;
$node->start;
like(slurp_file($node->logfile, $offset),
	qr/LOG:  qz_wait_states loaded the \d+ records of file "pg_stat\/qz_wait_states\.stat" without databases and roles\n.*DETAIL:  The file was saved with qz_wait_states\.track_database_user off\./,
	'the load without scopes is logged');
sleeps('regress_db1', 'regress_r1', 1);
is(pgsleep_rows(), "-|-|5|t\nregress_db1|regress_r1|1|t",
	'setting on, file without scopes: the old record without database or role, and the new one');

# Eviction removes whole elements, scope and record: a full table of 100
# keeps to 100 records through a pass, the key with the most time stays
my $small = PostgreSQL::Test::Cluster->new('database_user_eviction');
$small->init;
$small->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.track_database_user = on
qz_wait_states.max = 100
});
$small->start;
$small->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');
$small->safe_psql('postgres', q{
SELECT qzws_test_wait(x'09000100'::bigint, 1, 50);
DO $$ BEGIN FOR i IN 1 .. 300 LOOP PERFORM qzws_test_wait(x'09000200'::bigint + i); END LOOP; END $$;
});
is($small->safe_psql('postgres', q{
SELECT count(*) <= 100, (SELECT dealloc > 0 FROM qz_wait_states_info),
       count(*) FILTER (WHERE s.max_time >= 50 AND s.calls = 1
                          AND s.dbid = (SELECT oid FROM pg_database WHERE datname = 'postgres')
                          AND s.userid = (SELECT oid FROM pg_roles WHERE rolname = current_user))
  FROM qz_wait_states_data() s}),
	't|t|1', 'eviction with scopes: at most 100 records, the longest one kept with its scope');
$small->stop;

done_testing();
