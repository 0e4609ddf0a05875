# The history across a crash of the server: the samples written before a
# kill -9 of the postmaster, an immediate stop or a backend's crash under
# restart_after_crash come back, in a ring small enough to have wrapped,
# and the log says how many.  With saving off no file is written, and no
# later start brings back the history of an earlier run.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('history_crash');
$node->init;
# samples of 300 keys, about 11 kB each: the 64 kB ring holds five or so
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.history_interval = 1
qz_wait_states.history_memory = 64kB
qz_wait_states.history_top = 400
qz_wait_states.track_histogram = on
autovacuum = off
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
});
my $file = $node->data_dir . '/pg_stat/qz_wait_states.history';

# Waits of n keys of their own (IPC codes no real wait has; 300 unless
# told), then the next sample after them; returns the time in between
sub waits_and_sample
{
	my ($n) = @_;
	$n //= 300;
	my $t = $node->safe_psql('postgres', qq{
SELECT qzws_test_wait(x'0800F000'::int8 + i, 1) FROM generate_series(1, $n) i;
SELECT qzws_test_flush(false);
SELECT clock_timestamp()});
	$t = (split /\n/, $t)[-1];
	$node->poll_query_until('postgres',
		"SELECT history_end > '$t'::timestamptz FROM qz_wait_states_info")
	  or die "no sample after $t";
	return $t;
}

# The samples held: start, end, rows and calls of each, oldest first,
# without the rows of codes that name an event in one run only (custom
# events, extensions' tranches), which a start drops; $cond says which
sub samples
{
	my ($cond) = @_;
	$cond //= 'true';
	return $node->safe_psql('postgres', qq{
SELECT sample_start, sample_end, count(*), sum(calls)
  FROM qz_wait_states_history()
 WHERE $cond
   AND NOT (wait_event_type = 'Extension' AND wait_event <> 'Extension')
   AND NOT (wait_event_type = 'LWLock' AND wait_event LIKE 'qz_wait_states%')
 GROUP BY 1, 2 ORDER BY 1});
}

# A kill -9 of the postmaster; its children notice and exit, and a new
# server can start once they are gone.
sub kill9_postmaster
{
	my @pids = split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pg_stat_activity');
	push @pids, $node->{_pid};
	$node->kill9;
	my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
	usleep(50_000) while grep({ kill(0, $_) } @pids) && time() < $deadline;
}

# The server's start after a crash, with what the log then says
sub restart_after
{
	my ($how) = @_;
	my $offset = -s $node->logfile;
	if ($how eq 'kill9')
	{
		kill9_postmaster();
		$node->start;
	}
	else
	{
		$node->stop('immediate');
		$node->start;
	}
	return $offset;
}

waits_and_sample() for 1 .. 8;
my $before = samples();
my @rows = split /\n/, $before;
cmp_ok(scalar @rows, '>=', 3, 'the ring holds several samples');
cmp_ok(scalar @rows, '<=', 6, 'and no more than its memory holds: it has wrapped');
ok(-e $file, 'the file is written as samples are taken');

# A sample takes at most a quarter of the ring: of 450 keys that waited,
# fewer than history_top (400) are kept, and the others summed.
my $t = waits_and_sample(450);
my ($kept, $rest) = split /\|/, $node->safe_psql('postgres', qq{
WITH h AS (SELECT * FROM qz_wait_states_history('$t', NULL))
SELECT count(*) FILTER (WHERE kept), count(*) FILTER (WHERE NOT kept)
  FROM h WHERE sample_start = (SELECT min(sample_start) FROM h)});
cmp_ok($kept, '<', 400, 'a large sample keeps fewer keys than history_top');
cmp_ok($kept, '>', 200, 'but as many as a quarter of the ring holds');
cmp_ok($rest, '>', 0, 'and sums the others');
cmp_ok(-s $file, '<=', 64 + 64 * 1024, 'and holds no more than the ring');

# The samples before the crash, as the restarted server shows them
sub old_samples
{
	return samples('sample_end <= pg_postmaster_start_time()');
}

# Every sample held before the crash but the oldest (a sample taken as the
# server went down may have pushed it out) is there after it.
sub missing
{
	my ($held, $got) = @_;
	my @held = split /\n/, $held;
	return grep { index("$got\n", "$_\n") < 0 } @held[ 1 .. $#held ];
}

for my $how ('kill9', 'immediate')
{
	waits_and_sample();
	my $held = samples();
	my $offset = restart_after($how);
	ok($node->wait_for_log(qr/LOG:  read [1-9]\d* samples of the history of qz_wait_states from file "pg_stat\/qz_wait_states\.history"/, $offset),
		"$how: the log says how many samples were read");
	my @missing = missing($held, old_samples());
	is("@missing", '', "$how: the samples taken before come back");
}

# A backend's crash: the postmaster ends the others and makes shared
# memory anew, and the history comes back into it.
$node->append_conf('postgresql.conf', 'restart_after_crash = on');
$node->reload;
waits_and_sample();
my $held = samples();
my $offset = -s $node->logfile;
my $bg = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $bg->query_safe('SELECT pg_backend_pid()');
kill 'KILL', $pid;
eval { $bg->quit };
ok($node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset),
	'backend crash: the server reinitializes');
ok($node->wait_for_log(qr/LOG:  read [1-9]\d* samples of the history of qz_wait_states/, $offset),
	'backend crash: the history is read back');
$node->poll_query_until('postgres', 'SELECT true');
my @missing = missing($held, samples());
is("@missing", '', 'backend crash: the samples taken before are there');

# Saving off: the file goes at the reload, none is written, and a crash
# then brings nothing back.
$node->append_conf('postgresql.conf', 'qz_wait_states.save = off');
$node->reload;
my $tries = 0;
usleep(100_000) while -e $file && ++$tries < 100;
ok(!-e $file, 'saving off: the file is removed');
waits_and_sample();
ok(!-e $file, 'saving off: no file is written');
$node->append_conf('postgresql.conf', 'qz_wait_states.save = on');
kill9_postmaster();
$node->start;
is(old_samples(), '', 'saving off, then a crash: no history comes back');

# An older run's file: saved, then a start with saving off, then one with
# saving on; the second start removed it, and the third finds none.
waits_and_sample();
$node->stop;
ok(-e $file, 'a clean stop leaves the file');
$node->append_conf('postgresql.conf', 'qz_wait_states.save = off');
$node->start;
ok(!-e $file, 'a start with saving off removes it');
$node->stop;
$node->append_conf('postgresql.conf', 'qz_wait_states.save = on');
$node->start;
is(old_samples(), '', 'an older run\'s history does not come back');
$node->stop;

done_testing();
