# The histogram file beside the statistics file: saved with it at a clean
# shutdown and loaded (then removed) with it at start; matched to its
# statistics file by CRC and to each record by key; missing and damaged
# files, which cost only the histograms; and the setting off at a save.

use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;

my $PG_SLEEP = 0x09000002;
my $RECOVERY_APPLY_DELAY = 0x09000003;

# Query ids of crafted records; no statement of the test has one like them
my $BASE_QID = 7_000_000_000;
my $crafted_rows = "queryid BETWEEN $BASE_QID AND $BASE_QID + 1000";
my $timeout_rows = "wait_event IN ('PgSleep', 'RecoveryApplyDelay')";

my $node = PostgreSQL::Test::Cluster->new('histogram_file');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
autovacuum = off
});

my $stat_file = $node->data_dir . '/' . QZWS_STAT_FILE;
my $hist_file = $node->data_dir . '/' . QZWS_HIST_FILE;

my $hist_read_msg =
  qr/LOG:  could not read file "pg_stat\/qz_wait_states\.hist": (.+)$/;
my $hist_invalid_msg =
  qr/LOG:  ignoring invalid data in file "pg_stat\/qz_wait_states\.hist"$/;
my $stat_invalid_msg =
  qr/LOG:  ignoring invalid data in file "pg_stat\/qz_wait_states\.stat"$/;
my $any_module_msg =
  qr/^.*(?:ignoring invalid data in file|could not (?:read|write) file) "pg_stat\/qz_wait_states\..*$/m;

sub logged_by
{
	my ($step) = @_;
	my $offset = -s $node->logfile;
	$step->();
	return [ slurp_file($node->logfile, $offset) =~ /$any_module_msg/g ];
}

# The histogram rows of the given records, in a form to compare
sub hist_rows
{
	my ($where) = @_;
	return $node->safe_psql('postgres', qq{
		SELECT queryid, wait_event, coalesce(lower_ms::text, '-'),
		       coalesce(upper_ms::text, '-'), calls, cumulative_calls
		  FROM qz_wait_states_histogram WHERE $where
		 ORDER BY queryid, wait_event, lower_ms NULLS LAST});
}

$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');

# Clean stop and start: the histogram file holds a histogram for each record
# of the statistics file, in its order, with its CRC; after the start the
# histograms are those shown before, and both files are gone.
{
	$node->safe_psql('postgres', qq{
		SELECT qzws_test_busy_wait($PG_SLEEP, 30, 20), qzws_test_busy_wait($PG_SLEEP, 3, 300),
		       qzws_test_busy_wait($RECOVERY_APPLY_DELAY, 5, 2000);
		SELECT qzws_test_flush(false);});
	my $before = hist_rows($timeout_rows);
	my $percentiles_before = $node->safe_psql('postgres',
		"SELECT p50_time, p95_time, p99_time FROM qz_wait_states WHERE $timeout_rows ORDER BY 1");

	$node->stop;
	my $stats = read_stats_file($stat_file);
	my $hist = read_hist_file($hist_file);
	ok(!-e "$hist_file.tmp", 'round trip: no temporary file left');
	is($hist->{header}, QZWS_HIST_HEADER, 'round trip: header');
	is($hist->{format}, QZWS_HIST_FORMAT, 'round trip: format version');
	is($hist->{version}, QZWS_VERSION, 'round trip: server version');
	is($hist->{crc}, crc32c(slurp_file($stat_file)),
		'round trip: the CRC of the statistics file');
	is($hist->{trailing}, 0, 'round trip: nothing after the records');
	is_deeply(
		[ map { "$_->{queryid} $_->{wait_event_info} $_->{backend_type}" } @{ $hist->{records} } ],
		[ map { "$_->{queryid} $_->{wait_event_info} $_->{backend_type}" } @{ $stats->{records} } ],
		'round trip: one histogram per record, in the same order');
	my @disagree = grep {
		my $h = $hist->{records}[$_];
		my $s = 0;
		$s += $_ for @{ $h->{counts} };
		$s != $stats->{records}[$_]{calls};
	} 0 .. $#{ $stats->{records} };
	is_deeply(\@disagree, [], 'round trip: every histogram adds up to its record\'s calls');

	is_deeply(logged_by(sub { $node->start }), [], 'round trip: nothing logged');
	ok(!-e $stat_file && !-e $hist_file, 'round trip: both files removed');
	is(hist_rows($timeout_rows), $before, 'round trip: the histograms as before');
	is( $node->safe_psql('postgres',
			"SELECT p50_time, p95_time, p99_time FROM qz_wait_states WHERE $timeout_rows ORDER BY 1"),
		$percentiles_before,
		'round trip: the percentiles as before');
}

# Crafted pairs of files.  Record i: 3 + i waits between 0.1 and 5 ms, in
# buckets 7 ([0.064, 0.128) ms), 10 and 13 ([4.096, 8.192) ms).
sub record_i
{
	my ($i, %f) = @_;
	return stat_record(
		queryid => $BASE_QID + $i,
		calls => 3 + $i,
		total_time => 10.0 + $i,
		min_time => 0.1,
		max_time => 5.0,
		first_seen => 800_000_000_000_000 + $i,
		max_time_at => 800_000_000_000_000 + 2 * $i,
		%f);
}

sub hist_i
{
	my ($i, %f) = @_;
	return hist_record(record_i($i), counts => { 7 => 1, 10 => 1 + $i, 13 => 1 }, %f);
}

# The rows hist_rows shows for record i: its histogram, or its waits not
# bucketed
sub rows_of
{
	my ($i, $bucketed) = @_;
	my $q = $BASE_QID + $i;
	my $n = 3 + $i;
	return "$q|PgSleep|-|-|$n|$n" unless $bucketed;
	return join("\n",
		"$q|PgSleep|0.064|0.128|1|1",
		"$q|PgSleep|0.512|1.024|" . (1 + $i) . '|' . (2 + $i),
		"$q|PgSleep|4.096|8.192|1|$n");
}

my @records = map { record_i($_) } 1 .. 3;
my @hists = map { hist_i($_) } 1 .. 3;
my $stats = pack_stats_file(records => \@records);
my $cut_in_second = 20 + QZWS_HIST_RECORD_SIZE + 100;

my @cases = (
	{
		name => 'matching file',
		hist => { records => \@hists },
		bucketed => [ 1, 1, 1 ],
	},
	{
		name => 'no histograms (saved with histograms off)',
		hist => { records => [] },
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'a histogram of a key the statistics file lacks',
		hist => {
			records => [ $hists[0], hist_i(9), @hists[ 1, 2 ] ]
		},
		bucketed => [ 1, 1, 1 ],
	},
	{
		name => 'a record with waits in no bucket',
		hist => {
			records => [
				hist_record(record_i(1), counts => { 7 => 1, 13 => 1 }, unbucketed => 2),
				@hists[ 1, 2 ]
			]
		},
		rows => [
			join("\n",
				($BASE_QID + 1) . '|PgSleep|0.064|0.128|1|1',
				($BASE_QID + 1) . '|PgSleep|4.096|8.192|1|2',
				($BASE_QID + 1) . '|PgSleep|-|-|2|4'),
			rows_of(2, 1), rows_of(3, 1)
		],
	},
	{
		name => 'missing file',
		hist => undef,
		message => qr/$hist_read_msg/,
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'wrong header',
		hist => { records => \@hists, header => 0x20261224 },
		message => $hist_invalid_msg,
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'other format version',
		hist => { records => \@hists, format => 3 },
		message => $hist_invalid_msg,
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'other server version',
		hist => { records => \@hists, version => 1700 },
		message => $hist_invalid_msg,
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'the CRC of another statistics file',
		hist => {
			records => \@hists,
			stats => pack_stats_file(records => [ @records[ 0, 1 ] ])
		},
		message => $hist_invalid_msg,
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'cut inside the header',
		hist => { records => \@hists, length => 19 },
		message => $hist_read_msg,
		bucketed => [ 0, 0, 0 ],
	},
	{
		name => 'cut inside record 2',
		hist => { records => \@hists, length => $cut_in_second },
		message => $hist_read_msg,
		bucketed => [ 1, 0, 0 ],
	},
	{
		name => 'counts of record 2 above its calls',
		hist => {
			records => [ $hists[0], hist_i(2, counts => { 7 => 1, 10 => 4, 13 => 1 }), $hists[2] ]
		},
		message => $hist_invalid_msg,
		bucketed => [ 1, 0, 0 ],
	},
	{
		name => 'shortest wait of record 3 below its lowest bucket',
		hist => {
			records => [ @hists[ 0, 1 ], hist_i(3, counts => { 8 => 1, 10 => 4, 13 => 1 }) ]
		},
		message => $hist_invalid_msg,
		bucketed => [ 1, 1, 0 ],
	},
	{
		name => 'longest wait of record 1 above its highest bucket',
		hist => {
			records => [ hist_i(1, counts => { 7 => 1, 10 => 2, 12 => 1 }), @hists[ 1, 2 ] ]
		},
		message => $hist_invalid_msg,
		bucketed => [ 0, 0, 0 ],
	});

for my $case (@cases)
{
	my $name = $case->{name};
	$node->stop;
	write_stats_file($stat_file, records => \@records);
	unlink $hist_file;
	write_hist_file($hist_file, stats => $stats, %{ $case->{hist} })
	  if $case->{hist};
	my $messages = logged_by(sub { $node->start });
	if ($case->{message})
	{
		is(scalar(@$messages), 1, "$name: one message");
		like($messages->[0] // '', $case->{message}, "$name: the message");
	}
	else
	{
		is_deeply($messages, [], "$name: nothing logged");
	}
	is(scalar(@{ table_rows($node, $crafted_rows) }), 3,
		"$name: every record of the statistics file loaded");
	my @want = $case->{rows} ? @{ $case->{rows} }
	  : map { rows_of($_ + 1, $case->{bucketed}[$_]) } 0 .. 2;
	is(hist_rows($crafted_rows), join("\n", @want), "$name: histograms");
	is( $node->safe_psql('postgres',
			"SELECT count(p50_time) FROM qz_wait_states WHERE $crafted_rows"),
		scalar(grep { $_ !~ /\|-\|-\|/ } @want),
		"$name: percentiles only where a histogram knows every wait");
	ok(!-e $stat_file && !-e $hist_file, "$name: both files removed");
}

# A damaged statistics file: its own message only; the histogram file goes.
{
	$node->stop;
	write_stats_file($stat_file, records => \@records, header => 0x20260325);
	write_hist_file($hist_file, stats => $stats, records => \@hists);
	my $messages = logged_by(sub { $node->start });
	is(scalar(@$messages), 1, 'damaged statistics file: one message');
	like($messages->[0] // '', $stat_invalid_msg, 'damaged statistics file: its own');
	ok(!-e $hist_file, 'damaged statistics file: the histogram file removed too');
}

# Saving with histograms off writes a file of none; a start with histograms
# on then finds every record's waits not bucketed, and says nothing.
{
	$node->safe_psql('postgres',
		qq{SELECT qzws_test_busy_wait($PG_SLEEP, 4, 50); SELECT qzws_test_flush(false)});
	$node->append_conf('postgresql.conf', 'qz_wait_states.track_histogram = off');
	$node->restart;
	my $calls = $node->safe_psql('postgres',
		"SELECT sum(calls) FROM qz_wait_states_data() WHERE wait_event = 'PgSleep'");
	$node->stop;
	is(read_hist_file($hist_file)->{count}, 0, 'saved with histograms off: no histograms');
	$node->append_conf('postgresql.conf', 'qz_wait_states.track_histogram = on');
	is_deeply(logged_by(sub { $node->start }), [],
		'histograms on again: nothing logged');
	is( $node->safe_psql('postgres', q{
SELECT sum(calls), count(*) FILTER (WHERE lower_ms IS NOT NULL)
  FROM qz_wait_states_histogram WHERE wait_event = 'PgSleep'}),
		"$calls|0",
		'histograms on again: the waits saved are not bucketed');
}

$node->stop;
done_testing();
