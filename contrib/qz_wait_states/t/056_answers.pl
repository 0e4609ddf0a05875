# qzws answers while the server does not: top under a terminal, its
# reading blocked on a lock, says how long it has waited over the stale
# frame and leaves at q within a second, cancelling the reading; report on
# a terminal says what it waits for; --timeout gives up a blocked query
# with a message, in report and (trying again) in top.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsTerminal;
use Test::More;
use Time::HiRes qw(time);

my $node = PostgreSQL::Test::Cluster->new('answers');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
log_min_error_statement = error
});
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');

sub qzws_waits_on_lock
{
	$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws'
                 AND wait_event_type = 'Lock')})
	  or die 'qzws never waited on the lock';
}

sub qzws_gone
{
	$node->poll_query_until('postgres',
		q{SELECT NOT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws')})
	  or die 'the backend of qzws stayed';
}

my $locker = $node->background_psql('postgres');

# top: a window drawn, then a reading behind the lock, with no timeout
{
	my $t = QzwsTerminal->start($qzws, 'top', '-i', '0.5', '--timeout', '0', $conn);
	$t->wait_for(qr/qzws top · .* · window /);
	$locker->query_safe('BEGIN; LOCK TABLE qz_wait_states IN ACCESS EXCLUSIVE MODE');
	qzws_waits_on_lock();
	my $at = length $t->screen;
	$t->wait_for_after($at,
		qr/waiting for the server for [1-9]\d* s · stale: the figures below end at \d\d:\d\d:\d\d/);
	pass('top: a late reading says how long it has waited, over the stale frame');

	# keys other than q wait for the answer; q does not
	$t->type('g');
	my $log_at = -s $node->logfile;
	my $since = time;
	$t->type('q');
	my ($rc, $took) = $t->wait_exit($since);
	note sprintf('top: left %.3f s after q', $took);
	is($rc, 0, 'top: q while a reading waits: exit 0');
	ok($took < 1, "top: q leaves within a second ($took s)");
	my @stty = $t->settings;
	ok(@stty == 2 && $stty[0] eq $stty[1] && $t->on_main_screen, 'top: the terminal as it was')
	  or diag explain \@stty;
	$node->wait_for_log(qr/ERROR:  canceling statement due to user request\n.*STATEMENT:  SELECT 0, /,
		$log_at);
	pass('top: the reading was cancelled');
	qzws_gone();
	$locker->query_safe('ROLLBACK');
}

# top with a blocked first reading: a screen at once, then the waiting line
{
	$locker->query_safe('BEGIN; LOCK TABLE qz_wait_states IN ACCESS EXCLUSIVE MODE');
	my $t = QzwsTerminal->start($qzws, 'top', '-i', '0.5', '--timeout', '0', $conn);
	$t->wait_for(qr/qzws top · .* · reading the server's statistics/);
	$t->wait_for(qr/waiting for the server for [1-9]\d* s · no figures yet/);
	pass('top: a blocked first reading draws a screen and says it waits');
	my $since = time;
	$t->type('q');
	my ($rc, $took) = $t->wait_exit($since);
	ok($rc == 0 && $took < 1, "top: q leaves the first reading too ($took s)");
	qzws_gone();

	# the lock still held: with a timeout, the reading gives up and top goes on
	$t = QzwsTerminal->start($qzws, 'top', '-i', '0.5', '--timeout', '1', $conn);
	$t->wait_for(qr/reading given up at --timeout 1 s \((?:lock|statement) timeout\); trying again/);
	pass('top: a reading past --timeout is given up, said on the screen');
	$locker->query_safe('ROLLBACK');
	$t->wait_for(qr/qzws top · .* · window /);
	pass('top: the next reading after the lock draws a window');
	$t->type('q');
	my ($rc2) = $t->wait_exit(time);
	is($rc2, 0, 'top: exit 0');
	qzws_gone();
}

# report on a terminal: what it waits for; a timeout is a clear failure
{
	$locker->query_safe('BEGIN; LOCK TABLE qz_wait_states IN ACCESS EXCLUSIVE MODE');
	my $t = QzwsTerminal->start($qzws, 'report', '-i', '1', '--timeout', '0', $conn);
	$t->wait_for(qr/qzws: waiting for the server for [1-9]\d* s: reading the statistics at the window's start/);
	pass("report: on a terminal it says what it waits for");
	$locker->query_safe('ROLLBACK');
	my ($rc) = $t->wait_exit(time);
	is($rc, 0, 'report: done once the lock goes');
	like($t->screen, qr/qz_wait_states on .*, window of /, 'report: its table, after the line it cleared');

	$locker->query_safe('BEGIN; LOCK TABLE qz_wait_states IN ACCESS EXCLUSIVE MODE');
	my ($out, $err) = ('', '');
	my $since = time;
	IPC::Run::run([ $qzws, 'report', '--once', '--timeout', '1.5', $conn ],
		'<', \undef, '>', \$out, '2>', \$err);
	my $took = time - $since;
	is($? >> 8, 1, 'report: a query past --timeout fails, exit 1');
	like($err,
		qr/^qzws: the server cancelled a query of qzws after --timeout 1\.5 s \(canceling statement due to (?:lock|statement) timeout\): a lock or a busy server held it; give a longer --timeout, or 0 for none\n\z/,
		'report: the message says what fired and what to do');
	ok($took < 10, "report: it gives up in about the timeout ($took s)");
	$locker->query_safe('ROLLBACK');
}

# A wrong --timeout is a usage error
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, 'report', '--timeout', 'soon', $conn ], '<', \undef, '>', \$out, '2>', \$err);
	is($? >> 8, 2, '--timeout soon: exit 2');
	is($err, "qzws: invalid timeout \"soon\": give seconds, 0 for none\n", '--timeout soon: says what it takes');
}

$locker->quit;
$node->stop;
done_testing();
