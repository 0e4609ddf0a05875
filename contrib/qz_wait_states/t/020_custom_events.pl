
# Wait events that extensions name are numbered anew in every server run,
# in the order in which they are registered.  Across a clean restart that
# registers them in another order, no record of one is shown under
# another's name or gets the other's new waits added, while the records of
# the server's own events come back exactly.

use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;

# Events of the server's own: Timeout/PgSleep and the plain Extension event
my $PG_SLEEP = 0x09000002;
my $EXTENSION = 0x07000000;
my $builtin_rows =
  "wait_event_type IN ('Timeout', 'Extension') AND wait_event IN ('PgSleep', 'Extension')";

# Every row of a custom event, or of an extension's LWLock tranche, of the
# test's names or of none that this process knows
my $custom_rows = q{
	SELECT string_agg(concat_ws(' ', wait_event_type, wait_event, calls), ', '
	                  ORDER BY wait_event_type, wait_event)
	  FROM qz_wait_states_data()
	 WHERE (wait_event_type IN ('Extension', 'InjectionPoint')
	        AND wait_event IS DISTINCT FROM 'Extension')
	    OR (wait_event_type = 'LWLock'
	        AND (wait_event LIKE 'qzws%' OR wait_event = 'extension'))};

my $node = PostgreSQL::Test::Cluster->new('custom_events');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
autovacuum = off
});
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');
my $stat_file = $node->data_dir . '/' . QZWS_STAT_FILE;

# Register the events in the given order in a new session (an LWLock
# tranche's name is known to the process that names it), make the given
# number of waits on each, flush them, and return the session and the codes.
sub run_with
{
	my ($events, $waits) = @_;
	my $session = $node->background_psql('postgres');
	my %code;
	for my $e (@$events)
	{
		my ($name, $class) = @$e;
		$code{$name} = $session->query_safe(
			"SELECT qzws_test_register_event('$name', '$class')");
	}
	for my $name (sort keys %$waits)
	{
		my $c = $code{$name} // ($name eq 'PgSleep' ? $PG_SLEEP : $EXTENSION);
		$session->query_safe("SELECT qzws_test_wait($c, $waits->{$name}, 1)");
	}
	$session->query_safe('SELECT qzws_test_flush(false)');
	return ($session, \%code);
}

# First run: two Extension events, an InjectionPoint event and a tranche,
# and waits on the server's own events.
my ($s1, $code1) = run_with(
	[
		[ qzws_first => 'Extension' ],
		[ qzws_second => 'Extension' ],
		[ qzws_point => 'InjectionPoint' ],
		[ qzws_tranche_one => 'LWLock' ]
	],
	{
		qzws_first => 3,
		qzws_second => 5,
		qzws_point => 4,
		qzws_tranche_one => 7,
		PgSleep => 2,
		Extension => 6
	});
is( $s1->query_safe($custom_rows),
	'Extension qzws_first 3, Extension qzws_second 5, '
	  . 'InjectionPoint qzws_point 4, LWLock qzws_tranche_one 7',
	'first run: each event under its own name');
$s1->quit;
my $builtin_before = table_rows($node, $builtin_rows);
is(scalar(@$builtin_before), 2, 'first run: rows of the server\'s own events');

# The clean stop writes the server's own events only, with their number.
$node->stop;
my $file = read_stats_file($stat_file);
my %per_run = map { $_ => 1 } values %$code1;
is_deeply([ grep { $per_run{ $_->{wait_event_info} } } @{ $file->{records} } ],
	[], 'saved file: no record of an event named for one run');
is($file->{trailing}, 0, 'saved file: its count is that of its records');
is( scalar(
		grep {
			     $_->{wait_event_info} == $PG_SLEEP
			  || $_->{wait_event_info} == $EXTENSION
		} @{ $file->{records} }),
	2,
	'saved file: the records of the server\'s own events');

# Second run: the events registered in another order, so each code of the
# first run now names another event.
$node->start;
my $since = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
is_deeply(table_rows($node, $builtin_rows),
	$builtin_before, 'after the restart: the server\'s own events exactly');
is($node->safe_psql('postgres', $custom_rows),
	'', 'after the restart: no custom event has a row yet');

my ($s2, $code2) = run_with(
	[
		[ qzws_second => 'Extension' ],
		[ qzws_first => 'Extension' ],
		[ qzws_point_two => 'InjectionPoint' ],
		[ qzws_tranche_two => 'LWLock' ]
	],
	{ qzws_first => 1, qzws_second => 2, qzws_point_two => 8, qzws_tranche_two => 9 });
is( join(' ', @$code2{qw(qzws_second qzws_first qzws_point_two qzws_tranche_two)}),
	join(' ', @$code1{qw(qzws_first qzws_second qzws_point qzws_tranche_one)}),
	'second run: every code of the first run names another event');
is( $s2->query_safe($custom_rows),
	'Extension qzws_first 1, Extension qzws_second 2, '
	  . 'InjectionPoint qzws_point_two 8, LWLock qzws_tranche_two 9',
	'second run: each event has only its new waits, under its own name');
is( $s2->query_safe(
		"SELECT count(*) FROM qz_wait_states_data()
		  WHERE wait_event LIKE 'qzws%' AND first_seen < '$since'"),
	'0',
	'second run: no record of a custom event from before the restart');
$s2->quit;
is_deeply(table_rows($node, $builtin_rows),
	$builtin_before, 'second run: the server\'s own events unchanged');

$node->stop;
done_testing();
