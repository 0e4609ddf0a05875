
# How fresh the shared table is while sessions are busy: the waits of a
# transaction block's statements appear while it stays open, those of a
# long statement while it runs, neither waits for a busy lock nor loses
# anything to it, and publishing splits no wait in two.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = PostgreSQL::Test::Cluster->new('fresh');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;'
	  . 'CREATE TABLE locked (i int);');

my %code;
foreach my $event (qw(block long busy))
{
	$code{$event} = $node->safe_psql('postgres',
		"SELECT qzws_test_register_event('$event')");
}

my $mon = $node->background_psql('postgres');

sub published
{
	my ($event) = @_;
	return $mon->query_safe(
		"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event = '$event'"
	);
}

sub state_of
{
	my ($pid) = @_;
	return $mon->query_safe(
		"SELECT state FROM pg_stat_activity WHERE pid = $pid");
}

# Poll until the event's published count reaches $want or $limit seconds
# pass; returns the seconds it took, or undef.
sub seconds_until
{
	my ($event, $want, $limit) = @_;
	my $from = time;
	while (time < $from + $limit)
	{
		return time - $from if published($event) >= $want;
		usleep(20_000);
	}
	return undef;
}

# Statements of a transaction block, close together so that the rate limit
# holds the last ones back: they appear while the block stays open and idle.
{
	my $s = $node->background_psql('postgres');
	my $pid = $s->query_safe('SELECT pg_backend_pid()');
	$s->query_safe('BEGIN');
	$s->query_safe("SELECT qzws_test_wait($code{block}, 2, 20)") for 1 .. 3;
	my $took = seconds_until('block', 6, 10);
	ok(defined $took && $took < 2,
		'the waits of an open transaction block appear within 2 s'
		  . (defined $took ? sprintf(' (%.2f s)', $took) : ''));
	is(state_of($pid), 'idle in transaction', 'while the block is still open');
	$s->query_safe('COMMIT');
	$s->quit;
}

# A long statement, making waits for 4 s: they appear while it runs, and
# all of them by the time it has ended.
{
	my $s = $node->background_psql('postgres');
	my $pid = $s->query_safe('SELECT pg_backend_pid()');
	$s->query_until(qr/started/, qq{\\echo started
DO \$\$BEGIN FOR i IN 1..40 LOOP PERFORM qzws_test_wait($code{long}, 1, 100); END LOOP; END\$\$;
\\echo done
});
	my %seen;
	while (state_of($pid) eq 'active')
	{
		my $n = published('long');
		$seen{$n}++ if $n > 0 && state_of($pid) eq 'active';
		usleep(50_000);
	}
	cmp_ok(scalar(keys %seen), '>=', 2,
		'a long statement publishes its waits as it goes: seen '
		  . join(', ', sort { $a <=> $b } keys %seen));
	$s->query_until(qr/done/, '');
	ok(defined seconds_until('long', 40, 10), 'and all 40 in the end');
	is(published('long'), 40, 'counted once each');
	$s->quit;
}

# The module's lock held elsewhere: statements inside and outside a block
# and a long one run on without waiting for it, and nothing is lost.
{
	my $hold = 6;
	my $holder = $node->background_psql('postgres');
	$holder->query_until(qr/holding/,
		"\\echo holding\nSELECT qzws_test_hold_lock($hold);\n\\echo released\n");
	usleep(10_000)
	  until $mon->query_safe('SELECT qzws_test_flush(true)') eq 't';
	my $held_at = time;

	my $s = $node->background_psql('postgres');
	my $pid = $s->query_safe('SELECT pg_backend_pid()');
	note sprintf('%.2f s after the lock was taken', time - $held_at);
	$s->query_safe("SELECT qzws_test_wait($code{busy}, 5, 10)");
	$s->query_safe('BEGIN');
	$s->query_safe("SELECT qzws_test_wait($code{busy}, 5, 10)");
	$s->query_safe(
		"DO \$\$BEGIN FOR i IN 1..15 LOOP PERFORM qzws_test_wait($code{busy}, 1, 100); END LOOP; END\$\$"
	);
	$s->query_safe("SELECT qzws_test_wait($code{busy}, 5, 10)");
	note sprintf('%.2f s after the lock was taken', time - $held_at);
	ok(time < $held_at + $hold,
		'statements ran on while the lock was held');
	is( $s->query_safe(
			"SELECT sum(calls) FROM qz_wait_states_backend_data() WHERE wait_event = 'busy'"
		),
		30,
		'their waits stayed pending');
	my $activity = qq{SELECT coalesce(wait_event_type || ':' || wait_event, '')
	  FROM pg_stat_activity WHERE pid = $pid};
	my %waits;
	while (time < $held_at + $hold - 0.5)
	{
		$waits{ $mon->query_safe($activity) }++;
		usleep(50_000);
	}
	is(join(', ', grep { $_ ne '' } sort keys %waits),
		'Client:ClientRead', 'idle in the block, it waits for nothing else');
	$holder->query_until(qr/released/, '');
	ok(defined seconds_until('busy', 30, 10),
		'all its waits arrive once the lock is free, in the open block');
	is(published('busy'), 30, 'none lost or counted twice');
	$s->query_safe('COMMIT');
	$s->quit;
	$holder->quit;
}

# Waits that outlast the publishing interval, in a transaction block after
# a statement that left waits pending: each is counted once, whole, the
# lock wait also across the deadlock check that wakes it after a second.
{
	my $locker = $node->background_psql('postgres');
	my $s = $node->background_psql('postgres');
	my $pid = $s->query_safe('SELECT pg_backend_pid()');
	$locker->query_safe('BEGIN; LOCK TABLE locked');
	$s->query_safe('BEGIN');
	$s->query_safe("SELECT qzws_test_wait($code{block}, 1, 10)");
	$s->query_until(qr/locking/, "\\echo locking\nLOCK TABLE locked;\n\\echo locked\n");
	$node->poll_query_until('postgres',
		"SELECT wait_event = 'relation' FROM pg_stat_activity WHERE pid = $pid"
	);
	usleep(3_000_000);
	$locker->query_safe('COMMIT');
	$s->query_until(qr/locked/, '');
	$s->query_safe('SELECT pg_sleep(2.5)');
	$s->query_safe('COMMIT');
	$s->query_safe('SELECT pg_stat_force_next_flush()');
	$s->query_safe('SELECT 1');
	is( $mon->query_safe(
			q{SELECT string_agg(wait_event || ' ' || calls || ' ' || (max_time > 2400), ', ' ORDER BY wait_event)
			  FROM qz_wait_states_data() WHERE wait_event IN ('relation', 'PgSleep')}),
		'PgSleep 1 true, relation 1 true',
		'a lock wait and a sleep, each one long wait');
	$s->quit;
	$locker->quit;
}

$mon->quit;
$node->stop;
done_testing();
