# Query ids of a session's own pending waits are shown as pg_stat_activity
# shows the session's own query id: to roles with the privileges of
# pg_read_all_stats or of the role the session was started as, and not to
# a role that the session took on with SET ROLE or SET SESSION
# AUTHORIZATION without those privileges.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

# A Timeout event on which no process of the server waits by itself
my $PG_SLEEP = 0x09000002;

my $node = PostgreSQL::Test::Cluster->new('backend_privileges');
$node->init;
# qzws_test after the module, so that qzws_test.hold_flushes keeps the
# session's waits in its own table until the session reads it
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states,qzws_test'");
$node->start;
$node->safe_psql(
	'postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE ROLE regress_alice LOGIN;
CREATE ROLE regress_bob;
GRANT regress_bob TO regress_alice;
CREATE ROLE regress_plain;
CREATE ROLE regress_stats IN ROLE pg_read_all_stats;
});

# Each case: the role the session starts as, what it runs first, and
# whether that role may see the session's query ids.
my @cases = (
	[ 'superuser', undef, '', 1 ],
	[ 'superuser, SET ROLE to a plain role', undef, 'SET ROLE regress_plain', 0 ],
	[
		'superuser, SET ROLE to a member of pg_read_all_stats', undef,
		'SET ROLE regress_stats', 1
	],
	[
		'superuser, SET SESSION AUTHORIZATION to a plain role', undef,
		'SET SESSION AUTHORIZATION regress_alice', 0
	],
	[ 'plain role in its own session', 'regress_alice', '', 1 ],
	[
		'plain role, SET ROLE to a role it is a member of', 'regress_alice',
		'SET ROLE regress_bob', 0
	],);

for my $case (@cases)
{
	my ($name, $user, $setup, $visible) = @$case;
	my $out = $node->safe_psql(
		'postgres', qq{
SET qzws_test.hold_flushes = on;
$setup;
SELECT qzws_test_wait($PG_SLEEP, 3);
SELECT (SELECT count(query_id) FROM pg_stat_activity WHERE pid = pg_backend_pid()),
       count(*), sum(calls), count(queryid), count(*) FILTER (WHERE queryid <> 0)
  FROM qz_wait_states_backend_data() WHERE wait_event = 'PgSleep';
},
		$user ? (extra_params => [ '-U', $user ]) : ());
	# the last line: the wait's own statement prints an empty one
	my ($activity, $rows, $calls, $ids, $nonzero) = split /\|/,
	  (split /\n/, $out)[-1];
	is("$rows|$calls", '1|3', "$name: the session's own waits pending");
	is($activity, $visible, "$name: pg_stat_activity's query id");
	is("$ids|$nonzero", $visible ? '1|1' : '0|0',
		"$name: query ids as pg_stat_activity shows them");
}

$node->stop;
done_testing();
