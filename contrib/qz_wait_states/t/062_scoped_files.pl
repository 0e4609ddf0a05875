# The statistics and histogram files of records with their database and
# role (written with qz_wait_states.track_database_user on), crafted, and
# loaded under either setting: as they are with the setting on; with it
# off, the records of one key merged into one, histograms added up, or
# given up as not bucketed where one does not add up; a file cut short;
# and a file without scopes loaded with the setting on.

use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;

my $PG_SLEEP = 0x09000002;
my $QID = 7_100_000_000;
my $T = 800_000_000_000_000;

my $node = PostgreSQL::Test::Cluster->new('scoped_files');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
autovacuum = off
});
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');

my $stat_file = $node->data_dir . '/' . QZWS_STAT_FILE;
my $hist_file = $node->data_dir . '/' . QZWS_HIST_FILE;
my $module_msg = qr/^.*LOG:  (?:qz_wait_states |ignoring invalid data|could not read).*$/m;

# One key in two scopes: 3 waits of 0.1 to 1 ms for role 10, 4 of 0.05 to
# 3 ms for role 11, both in database 5
my $ra = stat_record(queryid => $QID, wait_event_info => $PG_SLEEP, dbid => 5, userid => 10,
	calls => 3, total_time => 1.5, min_time => 0.1, max_time => 1.0,
	first_seen => $T + 10, max_time_at => $T + 20);
my $rb = stat_record(queryid => $QID, wait_event_info => $PG_SLEEP, dbid => 5, userid => 11,
	calls => 4, total_time => 6.0, min_time => 0.05, max_time => 3.0,
	first_seen => $T + 5, max_time_at => $T + 30);
my $ha = hist_record($ra, counts => { 7 => 1, 9 => 1, 10 => 1 });
my $hb = hist_record($rb, counts => { 6 => 1, 8 => 2, 12 => 1 });
# the same waits as two keys without scopes
my $pa = stat_record(%$ra, dbid => undef, userid => undef);
my $pb = stat_record(%$rb, queryid => $QID + 1, dbid => undef, userid => undef);

# The crafted records: scope, calls, times, first_seen and max_time_at
# relative to $T
sub records
{
	return $node->safe_psql('postgres', qq{
SELECT coalesce(dbid::text, '-'), coalesce(userid::text, '-'), calls, total_time,
       min_time, max_time, first_seen - to_timestamp($T / 1e6 + 946684800),
       max_time_at - to_timestamp($T / 1e6 + 946684800)
  FROM qz_wait_states_data() WHERE queryid BETWEEN $QID AND $QID + 1
 ORDER BY queryid, userid});
}

# Their histograms: per record, bucket:count, and "none" for waits in no bucket
sub buckets
{
	return $node->safe_psql('postgres', qq{
SELECT concat_ws(' ', coalesce(userid::text, '-'),
                 string_agg((round(log(2, lower_ms::numeric * 1000))::int + 1)::text
                              || ':' || calls, ' ' ORDER BY lower_ms)
                   FILTER (WHERE lower_ms IS NOT NULL),
                 'none:' || sum(calls) FILTER (WHERE lower_ms IS NULL))
  FROM qz_wait_states_histogram WHERE queryid BETWEEN $QID AND $QID + 1
 GROUP BY queryid, userid ORDER BY queryid, userid});
}

my @cases = (
	{
		name => 'file with scopes, setting on',
		setting => 'on',
		stats => { scoped => 1, records => [ $ra, $rb ] },
		hist => { scoped => 1, records => [ $ha, $hb ] },
		records => "5|10|3|1.5|0.1|1|00:00:00.00001|00:00:00.00002\n"
		  . "5|11|4|6|0.05|3|00:00:00.000005|00:00:00.00003",
		buckets => "10 7:1 9:1 10:1\n11 6:1 8:2 12:1",
		messages => [],
	},
	{
		name => 'file with scopes, setting off: merged',
		setting => 'off',
		stats => { scoped => 1, records => [ $ra, $rb ] },
		hist => { scoped => 1, records => [ $ha, $hb ] },
		records => "-|-|7|7.5|0.05|3|00:00:00.000005|00:00:00.00003",
		buckets => "- 6:1 7:1 8:2 9:1 10:1 12:1",
		messages => [
			qr/LOG:  qz_wait_states merged the 2 records of file "pg_stat\/qz_wait_states\.stat" into 1 records without databases and roles$/
		],
	},
	{
		name => 'file with scopes, setting off, a histogram that does not add up',
		setting => 'off',
		stats => { scoped => 1, records => [ $ra, $rb ] },
		hist => { scoped => 1, records => [ $ha, hist_record($rb, counts => { 6 => 2, 8 => 2, 12 => 1 }) ] },
		records => "-|-|7|7.5|0.05|3|00:00:00.000005|00:00:00.00003",
		buckets => "- none:7",
		messages => [
			qr/LOG:  qz_wait_states merged the 2 records/,
			qr/LOG:  ignoring invalid data in file "pg_stat\/qz_wait_states\.hist"$/
		],
	},
	{
		name => 'file with scopes cut inside its second record, setting on',
		setting => 'on',
		stats => { scoped => 1, records => [ $ra, $rb ], length => 12 + 80 + 40 },
		records => "5|10|3|1.5|0.1|1|00:00:00.00001|00:00:00.00002",
		buckets => "10 none:3",
		messages => [ qr/LOG:  could not read file "pg_stat\/qz_wait_states\.stat": /, ],
	},
	{
		name => 'file without scopes, setting on',
		setting => 'on',
		stats => { records => [ $pa, $pb ] },
		hist => {
			records => [
				hist_record($pa, counts => { 7 => 1, 9 => 1, 10 => 1 }),
				hist_record($pb, counts => { 6 => 1, 8 => 2, 12 => 1 })
			]
		},
		records => "-|-|3|1.5|0.1|1|00:00:00.00001|00:00:00.00002\n"
		  . "-|-|4|6|0.05|3|00:00:00.000005|00:00:00.00003",
		buckets => "- 7:1 9:1 10:1\n- 6:1 8:2 12:1",
		messages => [
			qr/LOG:  qz_wait_states loaded the 2 records of file "pg_stat\/qz_wait_states\.stat" without databases and roles$/
		],
	},);

for my $case (@cases)
{
	my $name = $case->{name};
	$node->stop;
	$node->append_conf('postgresql.conf',
		"qz_wait_states.track_database_user = $case->{setting}");
	write_stats_file($stat_file, %{ $case->{stats} });
	unlink $hist_file;
	write_hist_file($hist_file, stats => slurp_file($stat_file), %{ $case->{hist} })
	  if $case->{hist};
	my $offset = -s $node->logfile;
	$node->start;
	my @messages = slurp_file($node->logfile, $offset) =~ /$module_msg/g;
	is(scalar(@messages), scalar(@{ $case->{messages} }), "$name: messages")
	  or diag(join("\n", @messages));
	like($messages[$_] // '', $case->{messages}[$_], "$name: message $_")
	  for 0 .. $#{ $case->{messages} };
	is(records(), $case->{records}, "$name: the records");
	is(buckets(), $case->{buckets}, "$name: the histograms");
	$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
}

done_testing();
