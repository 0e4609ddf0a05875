# qzws top and qzws report --interval stop at SIGINT and SIGTERM while the
# server does not answer (their backend stopped with SIGSTOP, inside a query
# that waits on a lock), with the terminal as it was and the query
# cancelled; top gives the terminal back at Ctrl-Z and takes it again at fg.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsTerminal;
use Test::More;
use Time::HiRes qw(time);

my $node = PostgreSQL::Test::Cluster->new('stop');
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

# The backend of qzws once it waits on the lock the test holds
sub stuck_backend
{
	$node->poll_query_until('postgres', q{
SELECT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws'
                 AND wait_event_type = 'Lock')})
	  or die 'qzws never waited on the lock';
	return $node->safe_psql('postgres',
		q{SELECT pid FROM pg_stat_activity WHERE application_name = 'qzws'});
}

for my $case (
	[ 'top', 'INT', 0 ],
	[ 'top', 'TERM', 0 ],
	[ 'report', 'INT', 130 ],
	[ 'report', 'TERM', 143 ])
{
	my ($command, $signal, $want_rc) = @$case;
	my $name = "$command, SIG$signal";
	my $locker = $node->background_psql('postgres');
	my @args = $command eq 'top' ? ('-i', '0.3') : ('-i', '30');
	my $log_at = -s $node->logfile;

	# top draws first, then meets the lock in a later reading; report
	# meets it in its first reading
	$locker->query_safe('BEGIN; LOCK TABLE qz_wait_states IN ACCESS EXCLUSIVE MODE')
	  if $command eq 'report';
	my $t = QzwsTerminal->start($qzws, $command, @args, $conn);
	if ($command eq 'top')
	{
		$t->wait_for(qr/qzws top · .* · window /);
		$locker->query_safe('BEGIN; LOCK TABLE qz_wait_states IN ACCESS EXCLUSIVE MODE');
	}
	my $backend = stuck_backend();
	kill 'STOP', $backend;

	my $since = time;
	kill $signal, $t->pid;
	my ($rc, $took) = $t->wait_exit($since);
	note sprintf('%s: ended %.3f s after the signal', $name, $took);
	is($rc, $want_rc, "$name: ends with the server stopped, exit status $want_rc");
	# the bound is generous for a loaded machine: without the stop the
	# program waits for ever
	ok($took < 10, "$name: ends at once (in $took s)");
	my @stty = $t->settings;
	ok(@stty == 2 && $stty[0] eq $stty[1], "$name: the terminal's settings come back")
	  or diag explain \@stty;
	ok($t->on_main_screen, "$name: on the main screen");

	# continued, the backend finds its query cancelled
	kill 'CONT', $backend;
	$node->wait_for_log(
		qr/ERROR:  canceling statement due to user request\n.*STATEMENT:  SELECT 0, /, $log_at);
	pass("$name: the server cancelled the query");
	$node->poll_query_until('postgres',
		q{SELECT NOT EXISTS (SELECT FROM pg_stat_activity WHERE application_name = 'qzws')})
	  or die 'the backend of qzws stayed';
	$locker->query_safe('ROLLBACK');
	$locker->quit;
}

# Ctrl-Z: the terminal as it was while stopped; after fg, a screen that
# draws and takes keys
{
	my $t = QzwsTerminal->start($qzws, 'top', '-i', '0.3', $conn);
	$t->wait_for(qr/qzws top · .* · window /);
	$t->type("\x1a");
	$t->wait_for(qr/stopped\r?\n/);
	$t->screen =~ /stopped\r?\n/;
	my $stopped_at = $-[0];
	$t->wait_for_after($stopped_at, qr/^[0-9a-f]+(?::[0-9a-f]+){10,}\r?$/m);
	my @stty = $t->settings;
	ok(@stty == 2 && $stty[0] eq $stty[1], 'Ctrl-Z: the terminal as it was while top is stopped')
	  or diag explain \@stty;
	ok($t->on_main_screen($stopped_at), 'Ctrl-Z: on the main screen while stopped');

	my $fg_at = length $t->screen;
	$t->type("fg\n");
	$t->wait_for_after($fg_at, qr/\e\[\?1049h.*qzws top · .* · window .*qzws top · .* · window /s);
	pass('fg: top takes the screen again and redraws');
	$t->type('g');
	$t->wait_for_after($fg_at, qr/g grouping \(by query\)/);
	pass('fg: keys work again');
	$t->type('q');
	my ($rc) = $t->wait_exit(time);
	@stty = $t->settings;
	ok($rc == 0 && @stty == 3 && $stty[0] eq $stty[2] && $t->on_main_screen,
		'after fg and q: exit 0, the terminal as it was') or diag explain \@stty;
}

done_testing();
