# Churn: the smallest table, twenty times more keys than fit, sessions that
# connect for a single transaction, and resets at random moments.  Every
# read sees at most qz_wait_states.max rows, each of them consistent; the
# module stays exact afterwards.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = new_node('churn', conf => "qz_wait_states.max = 100\n");
$node->start;
$node->safe_psql('postgres', q{
	CREATE EXTENSION qz_wait_states;
	CREATE EXTENSION qzws_test;
});

my $keys = 2000;
my $base = ipc_code(0);
my $secs = by_form(20, 180);

# Keys of varied total time, so that every eviction has a real choice.
my $script = qq{\\set k random(0, @{[$keys - 1]})
\\set n random(1, 20)
\\set ms random(0, 3)
SELECT qzws_test_wait($base + :k, :n, :ms * 0.02);
};
my $steady = start_pgbench($node, $script, '-c', 12, '-j', 4, '-T', $secs);
my $fresh = start_pgbench($node, $script, '-C', '-c', 4, '-j', 2, '-T', $secs);

my $consistent = row_consistent();
my $psql = $node->background_psql('postgres');
my ($reads, $resets, $max_rows, $bad_rows, $over) = (0, 0, 0, 0, 0);
my $late_max = 0;
while (running($steady) || running($fresh))
{
	if (rand() < 0.1)
	{
		$psql->query_safe('SELECT qz_wait_states_reset()');
		$resets++;
	}
	my ($rows, $bad, $late) = split /\|/, $psql->query_safe(qq{
		SELECT count(*), count(*) FILTER (WHERE NOT $consistent),
			   count(*) FILTER (WHERE first_seen > max_time_at)
		  FROM qz_wait_states_data()});
	$reads++;
	$max_rows = $rows if $rows > $max_rows;
	$over++ if $rows > 100;
	$bad_rows += $bad;
	$late_max = $late if $late > $late_max;
	usleep(int(rand(100_000)));
}
my $load_ok = finish_pgbench($steady) & finish_pgbench($fresh);

record('churn', "max = 100, $keys keys, 16 sessions (4 reconnecting), ${secs} s",
	"$reads reads, $resets resets, at most $max_rows rows, $over reads above 100",
	$load_ok && $reads > 0 && $resets > 0 && !$over);
record('churn', 'every row: calls >= 1, min <= total/calls <= max',
	"$bad_rows inconsistent rows; first_seen > max_time_at in at most $late_max",
	!$bad_rows);
# first_seen <= max_time_at is not checked: a process that observed a key
# first may flush after another one created the shared record, whose
# first_seen then stays, while the first one's earlier maximum may win.

# After the churn the module still counts exactly.
$psql->query_safe('SELECT qz_wait_states_reset()');
my $probe = $node->safe_psql('postgres', "SELECT qzws_test_register_event('rel_probe')");
$node->safe_psql('postgres', "SELECT qzws_test_wait($probe, 1234)");
my $counted = $node->poll_query_until('postgres', q{
	SELECT coalesce(sum(calls), 0) >= 1234 FROM qz_wait_states_data()
	 WHERE wait_event = 'rel_probe'});
my $probe_calls = $psql->query_safe(q{
	SELECT sum(calls) FROM qz_wait_states_data() WHERE wait_event = 'rel_probe'});
$psql->quit;
my @trouble = log_trouble($node, 0);
record('churn', 'afterwards: waits on a new key counted exactly, log clean',
	"1234 made, $probe_calls counted, " . scalar(@trouble) . ' bad log lines',
	$counted && $probe_calls == 1234 && !@trouble);
diag(join("\n", @trouble)) if @trouble;

$node->stop;
done_testing();
