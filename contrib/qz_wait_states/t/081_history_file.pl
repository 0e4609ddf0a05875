# The history across restarts: a clean restart reads it back equal, and
# the log says how many samples; a damaged, truncated or foreign history
# file costs the history only, with the reason in the log, and the
# statistics load as ever: a damaged newest sample costs that sample, a
# damaged header all of them.  (Crashes: t/084_history_crash.pl.)
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);

my $node = PostgreSQL::Test::Cluster->new('history_file');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.history_interval = 1
qz_wait_states.history_size = 100
qz_wait_states.history_top = 10
autovacuum = off
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
});
my $file = $node->data_dir . '/pg_stat/qz_wait_states.history';

# The plain Extension event keeps its code across restarts.
my $code = 0x07000000;

sub sample_after
{
	my ($t) = @_;
	$node->poll_query_until('postgres',
		"SELECT history_end > '$t'::timestamptz FROM qz_wait_states_info")
	  or die "no sample after $t";
}

# Waits in three samples
for my $n (1 .. 3)
{
	$node->safe_psql('postgres',
		"SELECT qzws_test_wait($code, $n, 1); SELECT qzws_test_flush(false)");
	sample_after($node->safe_psql('postgres', 'SELECT clock_timestamp()'));
}

# The history up to a time, without the rows of codes that name an event in
# one run only (custom events, extensions' tranches), which are not saved
sub history_until
{
	my ($t) = @_;
	return $node->safe_psql('postgres', qq{
SELECT sample_start, sample_end, backend_type, queryid, wait_event_type, wait_event,
       calls, total_time, max_time, kept, reset, evictions, buckets
  FROM qz_wait_states_history(NULL, '$t')
 WHERE sample_end <= '$t'
   AND NOT (wait_event_type = 'Extension' AND wait_event <> 'Extension')
   AND NOT (wait_event_type = 'LWLock' AND wait_event LIKE 'qz_wait_states%')
   AND wait_event_type IS DISTINCT FROM 'InjectionPoint'
 ORDER BY sample_start, kept DESC, backend_type, wait_event_type, wait_event, queryid, calls});
}

sub statistics
{
	return $node->safe_psql('postgres',
		q{SELECT calls, total_time FROM qz_wait_states WHERE wait_event = 'Extension'});
}

my $t = $node->safe_psql('postgres', 'SELECT history_end FROM qz_wait_states_info');
my $history = history_until($t);
my $stats = statistics();
like($history, qr/\|Extension\|Extension\|3\|/, 'the history holds the waits');

my $offset = -s $node->logfile;
$node->restart;
is(history_until($t), $history, 'clean restart: the history reads back equal');
ok($node->wait_for_log(qr/LOG:  read \d+ samples of the history of qz_wait_states from file "pg_stat\/qz_wait_states\.history"\n.*DETAIL:  They cover /, $offset),
	'the log says what was read');

# The file as a clean shutdown leaves it, and the statistics with it
$node->stop;
my $saved = slurp_file($file);
my $stats_file = $node->data_dir . '/pg_stat/qz_wait_states.stat';
my $saved_stats = slurp_file($stats_file);

sub write_file
{
	my ($path, $data) = @_;
	open my $fh, '>:raw', $path or die "open $path: $!";
	print $fh $data;
	close $fh;
}

# Start with a history file, and say what became of the history: the log
# line, and how many samples of before the start it holds (undef: any)
sub start_with
{
	my ($name, $data, $log, $want, @conf) = @_;
	write_file($file, $data);
	write_file($stats_file, $saved_stats);
	$node->append_conf('postgresql.conf', $_) for @conf;
	my $offset = -s $node->logfile;
	$node->start;
	my $old = $node->safe_psql('postgres', q{
SELECT count(DISTINCT sample_start) FROM qz_wait_states_history()
 WHERE sample_start < pg_postmaster_start_time()});
	ok($node->wait_for_log($log, $offset), "$name: the log says what became of it");
	if (defined $want)
	{
		is($old, $want, "$name: $want samples from before");
	}
	is(statistics(), $stats, "$name: the statistics load as ever");
	$node->stop;
}
# The samples in the file: the count in its bounds (next - oldest)
my ($oldest, $next) = unpack('q q', substr($saved, 24, 16));
my $n = $next - $oldest;
cmp_ok($n, '>=', 3, 'the file holds the samples');
# The ring is far from full: the newest sample ends the file.
my $flip = $saved;
substr($flip, -9, 1) = chr(ord(substr($flip, -9, 1)) ^ 0x40);
my $bad_version = $saved;
substr($bad_version, 4, 4) = pack('L', 99);
my $bad_server = $saved;
substr($bad_server, 8, 4) = pack('L', 1700);
my $bad_header = $saved;
substr($bad_header, 0, 4) = 'junk';
my $bad_bounds = $saved;
substr($bad_bounds, 32, 1) = chr(ord(substr($bad_bounds, 32, 1)) ^ 0x01);
my $small_ring = $saved;
substr($small_ring, 16, 8) = pack('Q', 64);

my $prefix = qr/LOG:  (?:ignoring invalid data in|could not read) file "pg_stat\/qz_wait_states\.history"/;
my $empty = qr/\n.*DETAIL:  The history of qz_wait_states starts empty\./;
my $read = qr/LOG:  read (\d+) samples of the history of qz_wait_states from file "pg_stat\/qz_wait_states\.history"/;
my $newest_lost = qr/$read\n.*DETAIL:  They cover .* The newest sample was incomplete or damaged and is lost\./;
my @cases = (
	[ 'a byte flipped in the newest sample', $flip, $newest_lost ],
	[ 'cut in the newest sample', substr($saved, 0, length($saved) - 30), $newest_lost ],
	[ 'cut in its header', substr($saved, 0, 10), qr/$prefix: unexpected end of file$empty/, 0 ],
	[ 'empty', '', qr/$prefix: unexpected end of file$empty/, 0 ],
	[ 'another format version', $bad_version, qr/$prefix: it is not a history file of this version$empty/, 0 ],
	[ 'not a history file', $bad_header, qr/$prefix: it is not a history file of this version$empty/, 0 ],
	[ 'another server version', $bad_server, qr/$prefix: it was written by another server version$empty/, 0 ],
	[ 'damaged bounds', $bad_bounds, qr/$prefix: its bounds do not match their checksum$empty/, 0 ],
	[ 'data after its end', $small_ring, qr/$prefix: it has data after its end$empty/, 0 ],
);
start_with(@$_) for @cases;

# A file of more samples than the ring now holds keeps the newest; another
# history_top reads as ever.
start_with('a smaller ring', $saved,
	qr/LOG:  read 2 samples .*\n.*DETAIL:  They cover .* The (?:\d+ )?oldest samples? did not fit/, 2,
	'qz_wait_states.history_size = 2');
start_with('another history_top', $saved, qr/LOG:  read $n samples/, undef,
	'qz_wait_states.history_size = 100', 'qz_wait_states.history_top = 11');

# A history of no samples yet (an interval that has not passed): its file
# reads back without a complaint.
unlink $file;
$node->append_conf('postgresql.conf', 'qz_wait_states.history_interval = 3600');
$node->start;
my $tries = 0;
usleep(100_000) until -e $file || ++$tries > 100;
ok(-e $file, 'the worker writes the file of an empty history at its start');
$offset = -s $node->logfile;
$node->restart;
ok($node->wait_for_log(qr/LOG:  read 0 samples of the history of qz_wait_states/, $offset),
	'an empty history reads back');
unlike(slurp_file($node->logfile, $offset), qr/qz_wait_states\.history": /,
	'and without a complaint');
$node->stop;

done_testing();
