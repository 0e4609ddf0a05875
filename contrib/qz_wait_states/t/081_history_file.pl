# The history across restarts: a clean restart reads it back equal; a
# crash loses it as it loses the statistics; a damaged, truncated or
# mismatched history file costs the history only, with the reason in the
# log, and the statistics load as ever.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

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

$node->restart;
is(history_until($t), $history, 'clean restart: the history reads back equal');
ok(!-e $file, 'the file is removed once read');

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

# Start with a history file, and say what became of the history
sub start_with
{
	my ($name, $data, $reason, @conf) = @_;
	write_file($file, $data);
	write_file($stats_file, $saved_stats);
	$node->append_conf('postgresql.conf', $_) for @conf;
	my $offset = -s $node->logfile;
	$node->start;
	my $old = $node->safe_psql('postgres', qq{
SELECT count(*) FROM qz_wait_states_history()
 WHERE sample_start < pg_postmaster_start_time()});
	if (defined $reason)
	{
		is($old, '0', "$name: the history starts empty");
		ok($node->wait_for_log($reason, $offset), "$name: the log says why");
	}
	else
	{
		isnt($old, '0', "$name: the history is read");
	}
	is(statistics(), $stats, "$name: the statistics load as ever");
	ok(!-e $file, "$name: the file is removed");
	$node->stop;
}

my $flip = $saved;
substr($flip, length($flip) / 2, 1) = chr(ord(substr($flip, length($flip) / 2, 1)) ^ 0x40);
my $bad_version = $saved;
substr($bad_version, 4, 4) = pack('L', 99);
my $bad_server = $saved;
substr($bad_server, 8, 4) = pack('L', 1700);
my $bad_header = $saved;
substr($bad_header, 0, 4) = 'junk';
my $bad_count = $saved;
substr($bad_count, 20, 4) = pack('l', -5);

my $prefix = qr/LOG:  (?:ignoring invalid data in|could not read) file "pg_stat\/qz_wait_states\.history"/;
my @cases = (
	[ 'a byte flipped', $flip, qr/$prefix: its checksum does not match/ ],
	[ 'truncated', substr($saved, 0, length($saved) - 30),
	  qr/$prefix: unexpected end of file/ ],
	[ 'cut in its header', substr($saved, 0, 10), qr/$prefix: unexpected end of file/ ],
	[ 'empty', '', qr/$prefix: unexpected end of file/ ],
	[ 'another format version', $bad_version, qr/$prefix: it is not a history file of this version/ ],
	[ 'not a history file', $bad_header, qr/$prefix: it is not a history file of this version/ ],
	[ 'another server version', $bad_server, qr/$prefix: it was written by another server version/ ],
	[ 'a negative count', $bad_count, qr/$prefix: its count of samples is negative/ ],
	[ 'data after its end', $saved . 'x', qr/$prefix: it has data after its end/ ],
);
start_with(@$_) for @cases;

# A file of more samples than the ring now holds keeps the newest
start_with('a smaller ring', $saved, undef, 'qz_wait_states.history_size = 2');
start_with('another history_top', $saved,
	qr/$prefix: it was written with another qz_wait_states\.history_top/,
	'qz_wait_states.history_top = 11');

# A crash loses the history, as it loses the statistics.
$node->append_conf('postgresql.conf', 'qz_wait_states.history_top = 10');
$node->start;
sample_after($node->safe_psql('postgres', 'SELECT clock_timestamp()'));
$node->stop('immediate');
ok(!-e $file, 'an immediate shutdown writes no history file');
$node->start;
is( $node->safe_psql('postgres', q{
SELECT count(*) FROM qz_wait_states_history() WHERE sample_start < pg_postmaster_start_time()}),
	'0', 'after a crash the history starts empty');
$node->stop;

done_testing();
