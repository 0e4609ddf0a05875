
# The flush of a process's waits into the shared table: merging the same key
# from several sessions, a flush that must not wait while the lock is busy,
# one that waits, and resets beside readers and pending waits.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('flush');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states, qzws_test'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');

# A custom wait event per scenario, so that its records can be told apart
my %code;
foreach my $event (qw(merged held waited again))
{
	$code{$event} = $node->safe_psql('postgres',
		"SELECT qzws_test_register_event('$event')");
}

# The columns of a record, as text that identifies its values exactly
my $columns =
	"concat_ws('|', queryid, calls, total_time, min_time, max_time, "
  . 'first_seen, max_time_at)';

# The record of an event pending in a session, or flushed, or '' if none
sub pending
{
	my ($session, $event) = @_;
	return $session->query_safe(
		"SELECT $columns FROM qz_wait_states_backend_data() WHERE wait_event = '$event'"
	);
}

sub flushed
{
	my ($session, $event) = @_;
	return $session->query_safe(
		"SELECT $columns FROM qz_wait_states_data() WHERE wait_event = '$event'"
	);
}

my $ctl = $node->background_psql('postgres');

# The test module, listed after qz_wait_states, holds back the server's
# flushes of these sessions: qzws_test_flush() calls the flush hook when
# the test says so.
sub waiting_session
{
	my ($waits) = @_;
	my $session = $node->background_psql('postgres');
	$session->query_safe('SET qzws_test.hold_flushes = on');
	$session->query_safe('BEGIN');
	$session->query_safe($waits) if $waits;
	return $session;
}

# Wait until another session holds the lock: a flush that must not wait
# then reports its statistics still pending.
sub wait_for_busy_lock
{
	$node->poll_query_until('postgres', 'SELECT qzws_test_flush(true)')
	  or die 'the lock was not taken';
}

#
# Merge of one key from three sessions.  The statements differ only in
# constants, so they share a query id.  A waits first and flushes second,
# with the shortest and the longest wait; B flushes first; C flushes last
# with waits between those of A.
#
my %s;
my %rec;
foreach
  my $w ([ A => 1, 1, 1, 150 ], [ B => 2, 40, 0, 0 ], [ C => 1, 60, 1, 80 ])
{
	my ($name, $n1, $ms1, $n2, $ms2) = @$w;
	$s{$name} =
	  waiting_session("SELECT qzws_test_wait($code{merged}, $n1, $ms1), "
		  . "qzws_test_wait($code{merged}, $n2, $ms2)");
	my @f = split /\|/, pending($s{$name}, 'merged');
	@{ $rec{$name} }{qw(queryid calls total min max first_seen max_at)} = @f;
}
is( join(',', map { $rec{$_}{queryid} } qw(B C)),
	join(',', ($rec{A}{queryid}) x 2),
	'the three sessions wait under one query id');
is( $ctl->query_safe(
		"SELECT timestamptz '$rec{A}{first_seen}' < timestamptz '$rec{B}{first_seen}', "
		  . "float8 '$rec{A}{min}' < least(float8 '$rec{B}{min}', float8 '$rec{C}{min}'), "
		  . "float8 '$rec{A}{max}' > greatest(float8 '$rec{B}{max}', float8 '$rec{C}{max}')"
	),
	't|t|t',
	'A was seen first and holds the extremes');

# The expected shared record after merging the sessions' records in order
sub merged_after
{
	my ($first, $extremes, @names) = @_;
	my $calls = 0;
	$calls += $rec{$_}{calls} foreach @names;
	my $total = $ctl->query_safe(
		'SELECT ' . join(' + ', map { "float8 '$rec{$_}{total}'" } @names));
	return join('|',
		$rec{A}{queryid}, $calls, $total,
		$rec{$extremes}{min},
		$rec{$extremes}{max},
		$rec{$first}{first_seen},
		$rec{$extremes}{max_at});
}

foreach my $step (
	[ B => 'creates the record with its own statistics', 'B', 'B', 'B' ],
	[
		A => 'brings a smaller minimum and a larger maximum',
		'B', 'A', 'B', 'A'
	],
	[ C => 'changes neither extreme', 'B', 'A', 'B', 'A', 'C' ])
{
	my ($name, $what, $first, $extremes, @names) = @$step;
	is($s{$name}->query_safe('SELECT qzws_test_flush(false)'),
		'f', "flush of $name returns false");
	is(pending($s{$name}, 'merged'), '', "nothing of $name left pending");
	is( flushed($ctl, 'merged'),
		merged_after($first, $extremes, @names),
		"merge of $name $what; first_seen stays that of B");
}
$s{$_}->quit foreach keys %s;

#
# nowait while another session holds the lock: the flush returns true and
# leaves the session's records as they are; once the lock is free they are
# merged unchanged.
#
my $holder = $node->background_psql('postgres');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock(2);\n\\echo released\n");
wait_for_busy_lock();
my $d = waiting_session("SELECT qzws_test_wait($code{held}, 3, 1)");
my $held = pending($d, 'held');
is($d->query_safe('SELECT qzws_test_flush(true)'),
	't', 'nowait flush with the lock busy returns true');
is(pending($d, 'held'), $held, 'and leaves the records pending');
$holder->query_until(qr/released/, '');
is($d->query_safe('SELECT qzws_test_flush(true)'),
	'f', 'nowait flush with the lock free returns false');
is(pending($d, 'held'), '', 'and leaves nothing pending');
is(flushed($ctl, 'held'), $held, 'the records arrive as they were');
$d->quit;

#
# A flush that may wait waits for the lock and then merges.
#
my ($hold_from) = $holder->query_safe('SELECT clock_timestamp()');
$holder->query_until(qr/holding/,
	"\\echo holding\nSELECT qzws_test_hold_lock(2);\n\\echo released\n");
wait_for_busy_lock();
my $e = waiting_session("SELECT qzws_test_wait($code{waited}, 2, 1)");
my $waited = pending($e, 'waited');
my $e_pid = $e->query_safe('SELECT pg_backend_pid()');
$e->query_until(qr/flushing/,
		"\\echo flushing\nSELECT qzws_test_flush(false), clock_timestamp();\n"
	  . "\\echo flushed\n");
ok( $node->poll_query_until(
		'postgres',
		"SELECT wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states' "
		  . "FROM pg_stat_activity WHERE pid = $e_pid"),
	'flush with nowait false waits for the lock');
$holder->query_until(qr/released/, '');
my ($result, $flushed_at) = split /\|/,
  ($e->query_until(qr/flushed/, '') =~ /^(\S.*)$/m)[0];
is($result, 'f', 'and returns false');
is( $ctl->query_safe(
		"SELECT timestamptz '$flushed_at' >= timestamptz '$hold_from' + interval '2 s'"
	),
	't',
	'after the lock was released (held for 2 s)');
is(pending($e, 'waited'), '', 'nothing is left pending');
is(flushed($ctl, 'waited'), $waited, 'the records are merged');
$e->quit;
$holder->quit;

#
# A reset beside a session that reads in a loop, while another fills the
# table with 500 keys (codes of class Timeout that have no name) and
# flushes them: every read shows all of them or none.
#
$ctl->query_safe(
	q{
CREATE TABLE stop_reading ();
CREATE FUNCTION fill() RETURNS bool LANGUAGE plpgsql AS $$
BEGIN
	PERFORM qzws_test_wait(x'09000000'::int + i) FROM generate_series(1000, 1499) i;
	RETURN qzws_test_flush(false);
END $$;
CREATE FUNCTION read_counts(OUT seen bigint[], OUT reads int)
LANGUAGE plpgsql AS $$
DECLARE
	c bigint;
	deadline timestamptz := clock_timestamp() + interval '60 s';
BEGIN
	seen := '{}';
	reads := 0;
	WHILE NOT EXISTS (SELECT FROM stop_reading) AND clock_timestamp() < deadline LOOP
		SELECT count(*) INTO c FROM qz_wait_states_data()
		 WHERE wait_event_type = 'Timeout' AND wait_event = 'unknown wait event';
		IF NOT c = ANY (seen) THEN
			seen := seen || c;
		END IF;
		reads := reads + 1;
	END LOOP;
END $$;
});
my $reader = $node->background_psql('postgres');
my $reader_pid = $reader->query_safe('SELECT pg_backend_pid()');
$reader->query_until(qr/reading/,
	"\\echo reading\nSELECT array(SELECT unnest(seen) ORDER BY 1), reads FROM read_counts();\n"
	  . "\\echo done\n");
$node->poll_query_until('postgres',
	"SELECT query LIKE '%read_counts%' FROM pg_stat_activity WHERE pid = $reader_pid"
) or die 'the reader did not start';
my $filler = $node->background_psql('postgres');
my @cycles;
foreach my $i (1 .. 20)
{
	push @cycles, join(
		',',
		$filler->query_safe('SELECT fill()'),
		$ctl->query_safe(
			q{SELECT count(*) FROM qz_wait_states_data()
			   WHERE wait_event_type = 'Timeout' AND wait_event = 'unknown wait event'}
		));
	$ctl->query_safe('SELECT qz_wait_states_reset()');
}
$ctl->query_safe('INSERT INTO stop_reading DEFAULT VALUES');
my ($seen, $reads) = split /\|/,
  ($reader->query_until(qr/done/, '') =~ /^(\S.*)$/m)[0];
note "the reader read $reads times";
is( join(' ', @cycles),
	join(' ', ('f,500') x 20),
	'each fill flushes 500 keys');
is($seen, '{0,500}',
	'a reader in a loop sees all 500 keys or none, never part of them');
$reader->quit;
$filler->quit;

#
# Records pending in another process when the table is reset are merged
# afterwards as new records.
#
my $p = waiting_session("SELECT qzws_test_wait($code{again}, 3, 1)");
$p->query_safe('SELECT qzws_test_flush(false)');
is((split /\|/, flushed($ctl, 'again'))[1], '3', 'three waits flushed');
$p->query_safe("SELECT qzws_test_wait($code{again}, 2, 1)");
my $again = pending($p, 'again');
$ctl->query_safe('SELECT qz_wait_states_reset()');
is(flushed($ctl, 'again'), '', 'the reset removed the record');
is(pending($p, 'again'),
	$again, "the reset left the other session's records pending");
$p->query_safe('SELECT qzws_test_flush(false)');
is(flushed($ctl, 'again'),
	$again, 'they come back as a new record with their own statistics');
$p->quit;

$ctl->quit;
$node->stop;
done_testing();
