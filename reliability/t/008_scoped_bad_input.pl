# Bad input, the files of records with their database and role: valid
# files of that format (keys in several databases and roles, some keys in
# more than one), mutated and cut short, with their histogram files, loaded
# under either setting of qz_wait_states.track_database_user, one server
# start each, bounded in time.  With the setting off the records of a key
# are merged, histograms added up.  No model predicts each load here: what
# must hold at every start is that the server starts, logs only the files'
# own messages, removes both files, holds at most qz_wait_states.max
# records, shows every row, and shows no histogram that disagrees with its
# record.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Time::HiRes qw(time);

my $max = 100;
my $node = new_node('scoped_fuzz', conf => qq(
qz_wait_states.max = $max
log_min_messages = log
autovacuum = off
));
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
$node->stop;

my $file = $node->data_dir . '/pg_stat/qz_wait_states.stat';
my $hist_file = $node->data_dir . '/pg_stat/qz_wait_states.hist';
my $scope_fmt = 'L L';
my $record_fmt = 'q L l q d d d q q L L';    # 72 bytes
my $size = 80;                               # a scope and a record
my $hist_size = 24 + 33 * 8;                 # a scope, a key and 33 counts
my $marker = 0x51A8 * 2**48;

# A valid file of n records: keys of their own, each in one of a few
# scopes, so that some keys come in several
sub valid_file
{
	my ($n) = @_;
	my $bytes = pack('L L l', 0x20270104, 1800, $n);
	my %used;
	for my $i (0 .. $n - 1)
	{
		my ($key, $db, $role);
		do
		{
			$key = int(rand($n / 2 + 1));
			($db, $role) = (int(rand(3)), 10 + int(rand(3)));
		} while $used{"$key $db $role"}++;
		my $calls = 2 + int(rand(1000));
		my $mn = rand(5);
		my $mx = $mn + rand(100);
		my $seen = 820_000_000_000_000 + int(rand(1e12));
		$bytes .= pack($scope_fmt, $db, $role)
		  . pack($record_fmt, $marker + $key, ipc_code($key % 50), 1, $calls,
			$calls * ($mn + $mx) / 2, $mn, $mx, $seen, $seen + int(rand(1e9)), 0, 0);
	}
	return $bytes;
}

# Its histogram file, each record's waits in the buckets of its min and max
sub valid_hist
{
	my ($bytes) = @_;
	my ($n) = unpack('x8 l', $bytes);
	my $hist = '';
	for my $k (0 .. $n - 1)
	{
		my $rec = substr($bytes, 12 + $size * $k, $size);
		my ($calls) = unpack('q', substr($rec, 24, 8));
		my ($mn, $mx) = unpack('d d', substr($rec, 40, 16));
		my @counts = (0) x 33;
		$counts[ ms_bucket($mn) ] += $calls - 1;
		$counts[ ms_bucket($mx) ] += 1;
		$hist .= substr($rec, 0, 24) . pack('Q33', @counts);
	}
	return pack('L L L L l', 0x20261223, 2, 1800, crc32c($bytes), $n) . $hist;
}

# Damage: bytes flipped, cut short, the count, a scope, a call count or a
# bucket's count changed, garbage appended
sub mutate
{
	my ($bytes, $header, $rsize, $calls_at) = @_;
	for (1 .. 1 + int(rand(3)))
	{
		my $len = length $bytes;
		my $nrec = int(($len - $header) / $rsize);
		my $rec = $header + $rsize * int(rand($nrec < 1 ? 1 : $nrec));
		my $r = int(rand(6));
		if ($r == 0 && $len)
		{
			substr($bytes, int(rand($len)), 1) = chr(int(rand(256)));
		}
		elsif ($r == 1)
		{
			$bytes = substr($bytes, 0, int(rand($len + 1)));
		}
		elsif ($r == 2 && $len >= $header)
		{
			substr($bytes, $header - 4, 4) =
			  pack('l', (-1, 0, 1, $nrec + 1, $max + 1, 2**31 - 1)[ int(rand(6)) ]);
		}
		elsif ($r == 3 && $len >= $rec + 8)
		{
			substr($bytes, $rec + 4 * int(rand(2)), 4) = pack('L', (0, 1, 2**32 - 1)[ int(rand(3)) ]);
		}
		elsif ($r == 4 && $len >= $rec + $calls_at + 8)
		{
			substr($bytes, $rec + $calls_at + 8 * int(rand($rsize == $size ? 1 : 33)), 8) =
			  pack('q', (0, 1, -1, 2**62, int(rand(5)))[ int(rand(5)) ]);
		}
		else
		{
			$bytes .= join('', map { chr(int(rand(256))) } 1 .. int(rand(200)));
		}
	}
	return $bytes;
}

my $own_messages = qr/(?:could not read file|ignoring invalid data in file) "pg_stat\/qz_wait_states\.(?:stat|hist)"|qz_wait_states (?:merged|loaded) the -?\d+ records of file "pg_stat\/qz_wait_states\.stat"/;

# Histograms that disagree with their records, among the rows shown: per
# key as the rows name it (two codes of one name, which a damaged code can
# make, are one), the calls and bounds of its records and its histograms
my $disagreeing_rows = qq{
	WITH d AS (SELECT backend_type, dbid, userid, queryid, wait_event_type, wait_event,
	                  sum(calls) AS calls, min(min_time) AS mn, max(max_time) AS mx
	             FROM qz_wait_states_data() WHERE queryid BETWEEN $marker AND $marker + 1000000
	            GROUP BY 1, 2, 3, 4, 5, 6),
	     h AS (SELECT backend_type, dbid, userid, queryid, wait_event_type, wait_event,
	                  sum(calls) AS calls, min(lower_ms) AS lo, max(upper_ms) AS hi,
	                  bool_or(lower_ms IS NOT NULL AND upper_ms IS NULL) AS open_top,
	                  count(*) FILTER (WHERE lower_ms IS NULL) AS unbucketed
	             FROM qz_wait_states_histogram() WHERE queryid BETWEEN $marker AND $marker + 1000000
	            GROUP BY 1, 2, 3, 4, 5, 6)
	SELECT d.queryid - $marker, d.calls, d.mn, d.mx, h.calls, h.lo, h.hi, h.open_top, h.unbucketed
	  FROM d LEFT JOIN h
	    ON (d.backend_type, d.queryid) = (h.backend_type, h.queryid)
	   AND d.dbid IS NOT DISTINCT FROM h.dbid AND d.userid IS NOT DISTINCT FROM h.userid
	   AND d.wait_event_type IS NOT DISTINCT FROM h.wait_event_type
	   AND d.wait_event IS NOT DISTINCT FROM h.wait_event
	 WHERE d.calls != 0
	   AND (h.calls IS DISTINCT FROM d.calls
	        OR (h.unbucketed = 0 AND h.lo IS NOT NULL
	            AND (h.lo > d.mn OR (NOT h.open_top AND h.hi <= d.mx))))};

my $budget = by_form(60, 600);
my $target = by_form(40, 400);
my $deadline = time() + $budget;
my ($starts, $held, $merged_starts) = (0, 0, 0);
my @bad;
my $setting = '';
while ($starts < $target && time() < $deadline)
{
	my $on = int(rand(2));
	if ($setting ne $on)
	{
		$node->append_conf('postgresql.conf',
			'qz_wait_states.track_database_user = ' . ($on ? 'on' : 'off'));
		$setting = $on;
	}
	my $seed = valid_file(int(rand($max + 20)));
	my $bytes = rand() < 0.2 ? $seed : mutate($seed, 12, $size, 24);
	my $r = rand();
	my $hist = $r < 0.1 ? undef
	  : $r < 0.5 ? valid_hist($seed)
	  : mutate(valid_hist($seed), 20, $hist_size, 24);

	write_files($file, $bytes, $hist_file, $hist);

	my $offset = -s $node->logfile;
	$starts++;
	if (!$node->start(fail_ok => 1))
	{
		push @bad, "start $starts: the server did not start";
		last;
	}
	my @module_lines = grep { /qz_wait_states\.(?:stat|hist)\b/ }
	  split /\n/, slurp_file($node->logfile, $offset);
	my @foreign = grep { !/$own_messages/ } @module_lines;
	my @trouble = log_trouble($node, $offset);
	my ($ret) = $node->psql('postgres', 'SELECT * FROM qz_wait_states');
	my $rows = $node->safe_psql('postgres', 'SELECT count(*) FROM qz_wait_states_data()');
	my $disagreeing = $node->safe_psql('postgres', $disagreeing_rows);
	my $disagree = $disagreeing eq '' ? 0 : scalar(split /\n/, $disagreeing);
	my $gone = !-e $file && !-e $hist_file;
	$merged_starts++ if grep { /merged the/ } @module_lines;
	$node->stop;

	if ($ret == 0 && $rows <= $max && $disagree == 0 && $gone && !@foreign && !@trouble)
	{
		$held++;
	}
	else
	{
		push @bad, "start $starts (setting " . ($on ? 'on' : 'off') . "): rows shown "
		  . ($ret == 0 ? 'yes' : 'no') . ", $rows rows, $disagree disagreeing, files "
		  . ($gone ? 'gone' : 'left') . "; @foreign @trouble"
		  . ($disagree ? "\n$disagreeing" : '');
	}
}
record('bad input', 'files with scopes, fuzzed, loaded under either setting',
	"$held of $starts starts held ($merged_starts with records merged)",
	$held == $starts && $starts > 0 && !@bad);
diag($_) for @bad[ 0 .. ($#bad < 9 ? $#bad : 9) ];

done_testing();
