# Waits in progress in qzws's windows: during a row-lock wait of several
# seconds, a JSON window of 3 s (live, and from the history) counts about one
# session waiting on it and the live one lists the waiter under in_progress;
# the report's text lists it, top shows it in its panel; by query, the
# waiter's query holds the wait.
# Against an extension of before the waits in progress (1.2), the same
# commands work and say nothing of them.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsTerminal;
use Test::More;
use Time::HiRes qw(time);

my $node = PostgreSQL::Test::Cluster->new('in_progress');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
qz_wait_states.history_interval = 1
autovacuum = off
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION pg_stat_statements;
CREATE TABLE row_lock (id int PRIMARY KEY, n int);
INSERT INTO row_lock VALUES (1, 0);
});
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

# A session holds the row; another waits on it until the holder commits
sub start_lock_wait
{
	my $holder = $node->background_psql('postgres');
	$holder->query_safe('BEGIN; UPDATE row_lock SET n = n + 1 WHERE id = 1');
	my $waiter = $node->background_psql('postgres', on_error_stop => 0);
	$waiter->query_until(qr/started/, q{
\echo started
UPDATE row_lock SET n = n + 10 WHERE id = 1;
});
	$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity
                WHERE wait_event_type = 'Lock' AND wait_event = 'transactionid')})
	  or die 'the waiter never waited';
	my $pid = $node->safe_psql('postgres', q{
SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND wait_event = 'transactionid'});
	return ($holder, $waiter, $pid, time);
}

sub end_lock_wait
{
	my ($holder, $waiter) = @_;
	$holder->query_safe('COMMIT');
	$holder->quit;
	$waiter->quit;
}

sub lock_state
{
	my ($json) = @_;
	my @s = grep { ($_->{wait_event} // '') eq 'transactionid' } @{ $json->{states} };
	return $s[0];
}

# A 3 s JSON window inside the wait
{
	my ($holder, $waiter, $pid, $since) = start_lock_wait();
	my ($rc, $out, $err) = run_qzws('report', '-i', '3', '--json', $conn);
	is($rc, 0, 'report -i 3 --json during the lock wait') or diag $err;
	my $json = decode_json($out);
	my $state = lock_state($json);
	ok($state, 'the lock wait in progress is a state of the window');
	note sprintf('waiting %.3f, state waiting %.3f, wait_time %.1f ms, calls %d, window %.3f s',
		$json->{waiting}, $state->{waiting} // 0, $state->{wait_time} // 0, $state->{calls} // 0,
		$json->{window}{seconds});
	ok(abs($state->{waiting} - 1) < 0.1, "about one session waiting on it ($state->{waiting})");
	ok(abs($state->{wait_time} - 1000 * $json->{window}{seconds}) < 300,
		'its wait_time is the window\'s length');
	is($state->{calls}, 0, 'and no wait of it ended');
	ok($json->{waiting} >= 0.9, "the window's waiting counts it ($json->{waiting})");

	my @mine = grep { $_->{pid} == $pid } @{ $json->{in_progress} };
	is(scalar @mine, 1, 'in_progress lists the waiter once');
	my $w = $mine[0];
	is_deeply([ map { $w->{$_} } qw(backend_type wait_event_type wait_event) ],
		[ 'client backend', 'Lock', 'transactionid' ], 'its key');
	my $elapsed = 1000 * (time - $since);
	ok($w->{waiting_ms} >= 3000 && $w->{waiting_ms} <= $elapsed + 100,
		"waiting so far: $w->{waiting_ms} ms, of $elapsed since it began");
	like($w->{queryid} // '', qr/^-?\d+$/, 'its query id');
	like($w->{query} // '', qr/UPDATE row_lock/, 'its text');
	is($json->{in_progress}[0]{pid}, $pid, 'longest first');

	# the text, and by query
	($rc, $out, $err) = run_qzws('report', '-i', '1', $conn);
	like($out, qr/^waits in progress at \d\d:\d\d:\d\d over 1 s, longest first \(\d+\):\n.*\n\s*$pid\s+[\d.]+ s  Lock:transactionid\s+client backend\s+UPDATE row_lock/m,
		'the report lists the waits over a second');
	($rc, $out, $err) = run_qzws('report', '-i', '2', '--by', 'query', '--json', $conn);
	$json = decode_json($out);
	my @q = grep { $_->{queryid} == $w->{queryid} } @{ $json->{queries} // [] };
	ok(@q && ($q[0]{wait_ms}{Lock} // 0) > 1500, 'by query: the waiter\'s query holds its wait in progress')
	  or diag explain $json->{queries};

	# a past window inside the wait: the samples' time waited, not the ends of waits
	($rc, $out, $err) = run_qzws('report', '--since', '-3 s', '--json', $conn);
	$json = decode_json($out);
	my $past = lock_state($json);
	note sprintf('past window of %.3f s: waiting %.3f', $json->{window}{seconds}, $past ? $past->{waiting} : 0);
	ok($past && abs($past->{waiting} - 1) < 0.2 && $past->{calls} == 0,
		'a past window inside the wait: about one session waiting on it, from the samples');

	# top's panel
	my $t = QzwsTerminal->start($qzws, 'top', '-i', '0.5', $conn);
	$t->wait_for(qr/waits in progress at \d\d:\d\d:\d\d, longest first.*\r\n\s*$pid\s+[\d.]+ s  Lock:transactionid/s);
	pass('top: the waiter in the panel of waits in progress');
	$t->type('q');
	my ($trc) = $t->wait_exit(time);
	is($trc, 0, 'top: exit 0');

	end_lock_wait($holder, $waiter);
}

# An extension of before the waits in progress
{
	$node->safe_psql('postgres', q{
DROP EXTENSION qz_wait_states; CREATE EXTENSION qz_wait_states VERSION '1.2'});
	my ($holder, $waiter, $pid) = start_lock_wait();
	my ($rc, $out, $err) = run_qzws('report', '-i', '1', '--json', $conn);
	is($rc, 0, '1.2: report --json') or diag $err;
	my $json = decode_json($out);
	ok(exists $json->{in_progress} && !defined $json->{in_progress}, '1.2: in_progress is null');
	ok(!lock_state($json), '1.2: a wait counts when it ends');
	end_lock_wait($holder, $waiter);
	($rc, $out, $err) = run_qzws('report', '--once', $conn);
	is($rc, 0, '1.2: report --once') or diag $err;
	unlike($out, qr/waits in progress/, '1.2: no waits in progress in the text');
}

$node->stop;
done_testing();
