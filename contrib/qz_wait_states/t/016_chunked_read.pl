
# A reader of a large shared table takes the module's lock for one chunk of
# it at a time and builds its rows in between, so a flush that waits for the
# lock gets it during the read instead of after it.  The reader sees every
# record once: none twice, none missing that stayed in the table.

use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;
use Time::HiRes qw(usleep);

my $n = 45_000;

my $node = PostgreSQL::Test::Cluster->new('chunked_read');
$node->init;
$node->append_conf(
	'postgresql.conf', qq{
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.max = 50000
});

# A table of $n records from a crafted statistics file: keys of distinct
# query ids, each with 2 waits.
my @records =
  map { stat_record(queryid => $_, calls => 2, total_time => 2.0) } 1 .. $n;
write_stats_file($node->data_dir . '/' . QZWS_STAT_FILE, records => \@records);
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test; '
	  . 'CREATE EXTENSION injection_points;');
my $code =
  $node->safe_psql('postgres', "SELECT qzws_test_register_event('chunked')");

my $whole = q{SELECT count(*), count(DISTINCT queryid), sum(calls)
  FROM qz_wait_states_data() WHERE wait_event = 'PgSleep'};
is($node->safe_psql('postgres', $whole),
	"$n|$n|" . 2 * $n, 'a reader sees every record of the file once');

# The reader stops at the start of each chunk, holding the lock.
my $reader = $node->background_psql('postgres');
my $reader_pid = $reader->query_safe('SELECT pg_backend_pid()');
$reader->query_safe(
	q{SELECT injection_points_set_local();
	  SELECT injection_points_attach('qz-wait-states-read', 'wait')});
$reader->query_until(qr/reading/, "\\echo reading\n$whole;\n\\echo read\n");
my $at_point = qq{SELECT wait_event = 'qz-wait-states-read'
  FROM pg_stat_activity WHERE pid = $reader_pid};
ok($node->poll_query_until('postgres', $at_point),
	'the reader stops in its first chunk');

# A session with waits to merge flushes, told it may wait: it queues.
my $flusher = $node->background_psql('postgres');
my $flusher_pid = $flusher->query_safe('SELECT pg_backend_pid()');
$flusher->query_safe("SELECT qzws_test_wait($code, 5)");
$flusher->query_until(qr/flushing/,
	"\\echo flushing\nSELECT qzws_test_flush(false);\n\\echo flushed\n");
ok( $node->poll_query_until(
		'postgres',
		qq{SELECT wait_event_type = 'LWLock' AND wait_event = 'qz_wait_states'
		     FROM pg_stat_activity WHERE pid = $flusher_pid}),
	'a flush that may wait queues behind the reader');

# Let the reader go on a chunk at a time until the flush is through: it
# gets the lock while the reader builds the rows of a chunk.
my $flushed = qq{SELECT state = 'idle' FROM pg_stat_activity WHERE pid = $flusher_pid};
my $reading = qq{SELECT state = 'active' FROM pg_stat_activity WHERE pid = $reader_pid};
my $wakeups = 0;
FLUSH: while ($wakeups < 10)
{
	$node->safe_psql('postgres',
		q{SELECT injection_points_wakeup('qz-wait-states-read')});
	$wakeups++;
	foreach (1 .. 20)
	{
		last FLUSH if $node->safe_psql('postgres', $flushed) eq 't';
		usleep(100_000);
	}
}
note "the flush got the lock after $wakeups wakeups of the reader";
is($node->safe_psql('postgres', $flushed), 't', 'the flush got the lock');
is($node->safe_psql('postgres', $reading),
	't', 'while the reader was still reading');
my ($result) = ($flusher->query_until(qr/flushed/, '') =~ /^(\S.*)$/m);
is($result, 'f', 'and merged everything');

# The rest of the read
$node->safe_psql('postgres',
	q{SELECT injection_points_detach('qz-wait-states-read');
	  SELECT injection_points_wakeup('qz-wait-states-read')});
my ($read) = ($reader->query_until(qr/read/, '') =~ /^(\d.*)$/m);
is($read, "$n|$n|" . 2 * $n,
	'the reader saw every record of the file once');
is( $node->safe_psql(
		'postgres',
		"SELECT calls FROM qz_wait_states_data() WHERE wait_event = 'chunked'"),
	'5',
	'the flushed waits are in the table');

$reader->quit;
$flusher->quit;
$node->stop;
done_testing();
