# Bad input: a fuzzer of the statistics file and of the histogram file
# beside it (mutations and truncations of valid files, one server start
# each, bounded in time), the same for the history file, settings out of
# range, and what an unprivileged role may do.
#
# For every start a model of the load predicts which of the files' messages
# are logged, if any, and how many of the records the table then holds.
# The server always starts, logs what the model says, removes both files,
# holds at most qz_wait_states.max records (the file that its clean stop
# writes says how many), shows no histogram that disagrees with its record,
# and writes both files readable only by its own user, the histogram file
# with one histogram per record and the statistics file's CRC.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Math::BigInt;
use Time::HiRes qw(time);

my $max = 100;
my $node = new_node('fuzz', conf => qq(
qz_wait_states.max = $max
log_min_messages = log
autovacuum = off
));
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
$node->stop;

my $file = $node->data_dir . '/pg_stat/qz_wait_states.stat';
my $hist_file = $node->data_dir . '/pg_stat/qz_wait_states.hist';
my $record_fmt = 'q L l q d d d q q L L';    # 72 bytes, as in shared memory
my $hist_size = 16 + 33 * 8;                 # a key and 33 counts
my $marker = 0x51A7 * 2**48;

# A valid file of n records with keys of its own (queryid from the marker).
sub valid_file
{
	my ($n) = @_;
	my $bytes = pack('L L l', 0x20260324, 1800, $n);
	for my $i (0 .. $n - 1)
	{
		my $calls = 1 + int(rand(1000));
		my $mn = rand(5);
		my $mx = $mn + rand(100);
		my $seen = 820_000_000_000_000 + int(rand(1e12));
		$bytes .= pack($record_fmt,
			$marker + $i, ipc_code(int(rand(50))), int(rand(18)), $calls,
			$calls * ($mn + $mx) / 2, $mn, $mx, $seen, $seen + int(rand(1e9)), 0, 0);
	}
	return $bytes;
}

# Damage: bytes flipped, cut short, a count or a field changed, garbage.
sub mutate
{
	my ($bytes) = @_;
	for (1 .. 1 + int(rand(3)))
	{
		my $len = length $bytes;
		my $r = int(rand(9));
		my $nrec = int(($len - 12) / 72);
		my $rec = 12 + 72 * int(rand($nrec < 1 ? 1 : $nrec));
		if ($r == 0 && $len)
		{
			substr($bytes, int(rand($len)), 1) = chr(int(rand(256)));
		}
		elsif ($r == 1)
		{
			$bytes = substr($bytes, 0, int(rand($len + 1)));
		}
		elsif ($r == 2 && $len >= 12)
		{
			my @n = (-1, 0, 1, $max, $max + 1, 2**31 - 1, -2**31, int(rand(400)) - 50);
			substr($bytes, 8, 4) = pack('l', $n[ int(rand(@n)) ]);
		}
		elsif ($r == 3 && $len >= $rec + 16)
		{
			my @bt = (-1, 17, 18, 255, 2**31 - 1, int(rand(18)));
			substr($bytes, $rec + 12, 4) = pack('l', $bt[ int(rand(@bt)) ]);
		}
		elsif ($r == 4 && $len >= $rec + 48)
		{
			my @d = (9**9**9, -9**9**9, -(9**9**9) + 9**9**9, -1, 0, 1e308);
			substr($bytes, $rec + 24 + 8 * int(rand(3)), 8) = pack('d', $d[ int(rand(@d)) ]);
		}
		elsif ($r == 5 && $len >= $rec + 24)
		{
			substr($bytes, $rec + 16, 8) = pack('q', (0, -1, 2**62)[ int(rand(3)) ]);
		}
		elsif ($r == 6 && $len >= $rec + 12)
		{
			# also codes that name an event only within one run
			my @codes = (0, int(rand(2**32)), 0x07000000, 0x07000000 + int(rand(2**24)),
				0x0B000000 + int(rand(2**24)), 0x01000000 + 94 + int(rand(3)));
			substr($bytes, $rec + 8, 4) = pack('L', $codes[ int(rand(@codes)) ]);
		}
		elsif ($r == 7 && $len >= 8)
		{
			substr($bytes, int(rand(2)) * 4, 4) = pack('L', (0x20260324, 1700, 1900, 0)[ int(rand(4)) ]);
		}
		else
		{
			$bytes .= join('', map { chr(int(rand(256))) } 1 .. int(rand(200)));
		}
	}
	return $bytes;
}

# Does a code name an event only within one server run (a custom event, or
# an extension's LWLock tranche: LWTRANCHE_FIRST_USER_DEFINED is 95)?  The
# load passes over such records.
sub per_run
{
	my ($code) = @_;
	my $class = $code & 0xFF000000;
	return $code != 0x07000000 if $class == 0x07000000;
	return 1 if $class == 0x0B000000;
	return ($code & 0xFFFF) >= 95 if $class == 0x01000000;
	return 0;
}

# What the load does with a file: the message it logs ('' for none), the
# number of records left in the table, the number of those shown (calls not
# 0, queryid from the marker), whether both are exact (not when an eviction
# ran, whose victims the model does not choose), and after a complete load,
# the table (key => [calls, min, max]) and the CRC of the bytes read.
sub model
{
	my ($bytes) = @_;
	my $len = length $bytes;
	my %calls;
	my %table;
	my $count = 0;
	my $exact = 1;
	my $result = sub {
		my ($message) = @_;
		my $shown = grep {
			my ($qid) = unpack('q', $_);
			$calls{$_} != 0 && $qid >= $marker && $qid <= $marker + 1000000
		} keys %calls;
		return ($message, $count, $shown, $exact, \%table);
	};
	return $result->('read') if $len < 12;
	my ($magic, $version, $n) = unpack('L L l', $bytes);
	return $result->('invalid') if $magic != 0x20260324 || $version != 1800;
	for my $i (0 .. $n - 1)
	{
		my $off = 12 + 72 * $i;
		return $result->('read') if $off + 72 > $len;
		my ($bt) = unpack('L', substr($bytes, $off + 12, 4));
		return $result->('invalid') if $bt > 17;
		# times outside what a timestamp can show are refused too
		for my $ts (unpack('q q', substr($bytes, $off + 48, 16)))
		{
			return $result->('invalid')
			  if $ts < -211813488000000000 || $ts >= 9223371331200000000;
		}
		my $key = substr($bytes, $off, 16);
		next if per_run(unpack('L', substr($key, 8, 4)));
		if ($count >= $max)
		{
			my $k = int($count * 5 / 100);
			$k = 10 if $k < 10;
			$count -= $k;
			$exact = 0;
		}
		$count++ unless exists $calls{$key};
		($calls{$key}) = unpack('q', substr($bytes, $off + 16, 8));
		$table{$key} = [ $calls{$key}, unpack('d d', substr($bytes, $off + 32, 16)) ];
	}
	my @r = $result->('');
	return (@r, crc32c(substr($bytes, 0, 12 + 72 * ($n > 0 ? $n : 0))));
}

# A histogram file that agrees with every record of a statistics file, with
# its CRC (or that of the bytes given as crc_of): a record's waits in the
# buckets of its min and max, or in none where that cannot agree.
sub valid_hist
{
	my ($bytes, $crc_of) = @_;
	my $len = length $bytes;
	my ($n) = $len >= 12 ? unpack('x8 l', $bytes) : (0);
	my $hist = '';
	my $k = 0;
	for (; $k < $n && 12 + 72 * ($k + 1) <= $len; $k++)
	{
		my $rec = substr($bytes, 12 + 72 * $k, 72);
		my ($calls) = unpack('q', substr($rec, 16, 8));
		my ($mn, $mx) = unpack('d d', substr($rec, 32, 16));
		my @counts = (0) x 33;
		my ($bmn, $bmx) = (ms_bucket($mn), ms_bucket($mx));
		if ($calls >= 2 && $calls < 2**50 && $bmn >= 0 && $bmx >= 0)
		{
			$counts[$bmn] += $calls - 1;
			$counts[$bmx] += 1;
		}
		elsif ($calls > 0)
		{
			$counts[32] = $calls;
		}
		$hist .= substr($rec, 0, 16) . pack('Q33', @counts);
	}
	my $read = substr($crc_of // $bytes, 0, 12 + 72 * $k);
	return pack('L L L L l', 0x20261223, 1, 1800, crc32c($read), $k) . $hist;
}

# Damage to a histogram file: bytes flipped, cut short, a header field, the
# count or a count of a record changed, garbage appended.
sub mutate_hist
{
	my ($bytes) = @_;
	for (1 .. 1 + int(rand(2)))
	{
		my $len = length $bytes;
		my $nrec = int(($len - 20) / $hist_size);
		my $rec = 20 + $hist_size * int(rand($nrec < 1 ? 1 : $nrec));
		my $r = int(rand(6));
		if ($r == 0 && $len)
		{
			substr($bytes, int(rand($len)), 1) = chr(int(rand(256)));
		}
		elsif ($r == 1)
		{
			$bytes = substr($bytes, 0, int(rand($len + 1)));
		}
		elsif ($r == 2 && $len >= 20)
		{
			substr($bytes, 4 * int(rand(4)), 4) = pack('L', (0x20261223, 1, 2, 1800, 1700, 0)[ int(rand(6)) ]);
		}
		elsif ($r == 3 && $len >= 20)
		{
			substr($bytes, 16, 4) = pack('l', (-1, 0, 1, $nrec + 1, 2**31 - 1)[ int(rand(5)) ]);
		}
		elsif ($r == 4 && $len >= $rec + $hist_size)
		{
			substr($bytes, $rec + 16 + 8 * int(rand(33)), 8) =
			  pack('Q', (0, 1, 2**63, 2**64 - 1, int(rand(5)))[ int(rand(5)) ]);
		}
		else
		{
			$bytes .= join('', map { chr(int(rand(256))) } 1 .. int(rand(300)));
		}
	}
	return $bytes;
}

# Does a histogram agree with a record [calls, min, max], as the load
# decides it?
sub hist_agrees
{
	my ($rec, @counts) = @_;
	my ($calls, $mn, $mx) = @$rec;
	my $sum = Math::BigInt->new(0);
	$sum->badd($_) for @counts;
	return 0 if $sum >= Math::BigInt->new(2)->bpow(64) || $calls < 0 || $sum != $calls;
	my @in = grep { $counts[$_] != 0 } 0 .. 31;
	return 1 unless @in;
	my ($bmn, $bmx) = (ms_bucket($mn), ms_bucket($mx));
	return 0 if $bmn < 0 || $bmx < 0;
	return $in[0] == $bmn && $in[-1] == $bmx if $counts[32] == 0;
	return $in[0] >= $bmn && $in[-1] <= $bmx;
}

# What the load of a histogram file (undef: none) after a complete load of
# the statistics file logs: '', 'hist_read' or 'hist_invalid'.
sub hist_model
{
	my ($bytes, $crc, $table) = @_;
	return 'hist_read' unless defined $bytes;
	my $len = length $bytes;
	return 'hist_read' if $len < 20;
	my ($magic, $format, $version, $file_crc, $n) = unpack('L L L L l', $bytes);
	return 'hist_invalid'
	  if $magic != 0x20261223 || $format != 1 || $version != 1800 || $file_crc != $crc;
	for my $i (0 .. $n - 1)
	{
		my $off = 20 + $hist_size * $i;
		return 'hist_read' if $off + $hist_size > $len;
		my $rec = $table->{ substr($bytes, $off, 16) } or next;
		return 'hist_invalid'
		  unless hist_agrees($rec, unpack('Q33', substr($bytes, $off + 16, 264)));
	}
	return '';
}

my @messages = (
	[ read => qr/could not read file "pg_stat\/qz_wait_states.stat"/ ],
	[ invalid => qr/ignoring invalid data in file "pg_stat\/qz_wait_states.stat"/ ],
	[ write => qr/could not write file "pg_stat\/qz_wait_states.stat.tmp"/ ],
	[ hist_read => qr/could not read file "pg_stat\/qz_wait_states.hist"/ ],
	[ hist_invalid => qr/ignoring invalid data in file "pg_stat\/qz_wait_states.hist"/ ],
	[ hist_write => qr/could not write file "pg_stat\/qz_wait_states.hist.tmp"/ ]);

# Histograms that disagree with their records, among the rows shown: the
# counts do not add up to the calls, or (all of them in buckets) the
# shortest or longest wait lies outside the outermost buckets
my $disagreeing = qq{
	WITH d AS (SELECT backend_type, queryid, wait_event_type, wait_event,
					  sum(calls) AS calls, min(min_time) AS mn, max(max_time) AS mx
				 FROM qz_wait_states_data() WHERE queryid BETWEEN $marker AND $marker + 1000000
				GROUP BY 1, 2, 3, 4),
	     h AS (SELECT backend_type, queryid, wait_event_type, wait_event,
					  sum(calls) AS calls, min(lower_ms) AS lo, max(upper_ms) AS hi,
					  bool_or(lower_ms IS NOT NULL AND upper_ms IS NULL) AS open_top,
					  count(*) FILTER (WHERE lower_ms IS NULL) AS unbucketed
				 FROM qz_wait_states_histogram() WHERE queryid BETWEEN $marker AND $marker + 1000000
				GROUP BY 1, 2, 3, 4)
	SELECT count(*) FROM d LEFT JOIN h
	    ON d.backend_type = h.backend_type AND d.queryid = h.queryid
	   AND d.wait_event_type IS NOT DISTINCT FROM h.wait_event_type
	   AND d.wait_event IS NOT DISTINCT FROM h.wait_event
	 WHERE h.calls IS DISTINCT FROM d.calls
	    OR (h.unbucketed = 0 AND h.lo IS NOT NULL
	        AND (h.lo > d.mn OR (NOT h.open_top AND h.hi <= d.mx)))};

my $budget = by_form(90, 900);
my $target = by_form(100, 600);
my $deadline = time() + $budget;
my ($starts, $agreed, $bounded, $unprintable, $hist_agreed) = (0, 0, 0, 0, 0);
my ($hist_checked, $saved_pairs) = (0, 0);
my %outcomes;
my @bad;
while ($starts < $target && time() < $deadline)
{
	my $seed = valid_file(int(rand(3)) ? int(rand($max + 1)) : int(rand(3 * $max)));
	my $bytes = rand() < 0.1 ? $seed : mutate($seed);
	my ($want, $loaded, $shown, $exact, $table, $crc) = model($bytes);

	# the histogram file: none, valid, damaged, of the undamaged seed, or garbage
	my $r = rand();
	my $hist = $r < 0.1 ? undef
	  : $r < 0.3 ? valid_hist($bytes)
	  : $r < 0.75 ? mutate_hist(valid_hist($bytes))
	  : $r < 0.9 ? valid_hist($bytes, $seed)
	  : join('', map { chr(int(rand(256))) } 1 .. int(rand(400)));
	my $hist_want = $want eq '' ? hist_model($hist, $crc, $table) : '';

	write_files($file, $bytes, $hist_file, $hist);

	my $offset = -s $node->logfile;
	$starts++;
	if (!$node->start(fail_ok => 1))
	{
		push @bad, "start $starts: the server did not start";
		last;
	}
	my $log = slurp_file($node->logfile, $offset);
	my @got = map { $_->[0] } grep { $log =~ $_->[1] } @messages;
	my $got = join(',', grep { !/^hist_/ } @got);
	my $got_hist = join(',', grep { /^hist_/ } @got);
	my @trouble = log_trouble($node, $offset);
	my ($rows, $named) = split /\|/, $node->safe_psql('postgres', qq{
		SELECT count(*), count(wait_event) FROM qz_wait_states_data()
		 WHERE queryid BETWEEN $marker AND $marker + 1000000});
	# Every row loaded can be shown, and no histogram disagrees with its record.
	my ($ret) = $node->psql('postgres', 'SELECT * FROM qz_wait_states_data()');
	my ($hret) = $node->psql('postgres', 'SELECT * FROM qz_wait_states');
	$unprintable++ if $ret != 0 || $hret != 0;
	my $disagree = $node->safe_psql('postgres', $disagreeing);
	my $hist_gone = !-e $hist_file;
	$node->stop;

	my ($in_file) = -e $file ? unpack('x8 l', slurp_file($file)) : (0);
	my $mode = -e $file ? (stat $file)[2] & 07777 : 0600;
	$outcomes{ $want || 'loaded' }++;
	my $ok = $got eq $want && !@trouble;
	$agreed++ if $ok;
	push @bad, "start $starts: model '$want', log '$got'; @trouble" unless $ok;
	# after evictions the model does not know which keys the table kept
	if ($exact)
	{
		$hist_checked++;
		if ($got_hist eq $hist_want)
		{
			$hist_agreed++;
		}
		else
		{
			push @bad, "start $starts: histogram file: model '$hist_want', log '$got_hist'";
		}
	}
	# Records of the file with no calls are kept but not shown; when the
	# table is near full, the flushes of the server's own processes evict.
	if ($in_file <= $max && $mode == 0600 && !-e "$file.tmp"
		&& ($exact && $loaded <= $max / 2 ? $rows == $shown : $rows <= $shown))
	{
		$bounded++;
	}
	else
	{
		push @bad, "start $starts: $in_file records saved, mode $mode, $rows shown, model $shown of $loaded"
		  . ($exact ? '' : ' after evictions');
	}

	# Both files removed at the start; histograms that agree; a saved pair.
	my $saved_ok = -e $hist_file && ((stat $hist_file)[2] & 07777) == 0600
	  && !-e "$hist_file.tmp";
	if ($saved_ok)
	{
		my $h = slurp_file($hist_file);
		my $s = slurp_file($file);
		my ($magic, $format, $version, $hcrc, $n) = unpack('L L L L l', $h);
		$saved_ok = $magic == 0x20261223 && $n == $in_file && $hcrc == crc32c($s)
		  && length($h) == 20 + $hist_size * $n;
	}
	if ($hist_gone && $disagree == 0 && $saved_ok)
	{
		$saved_pairs++;
	}
	else
	{
		push @bad, "start $starts: histogram file " . ($hist_gone ? 'removed' : 'left')
		  . ", $disagree histograms disagreeing, saved pair " . ($saved_ok ? 'good' : 'bad');
	}
}
unlink $file, $hist_file;
diag(join("\n", @bad[0 .. ($#bad < 9 ? $#bad : 9)])) if @bad;
my $summary = join(', ', map { "$outcomes{$_} $_" } sort keys %outcomes);
record('bad input', "statistics file fuzzer (max = $max), one server start per file",
	"$starts starts ($summary); $agreed logged what the model says",
	$starts >= 20 && $agreed == $starts);
record('bad input', 'after every start: at most max records, file removed then saved 0600',
	"$bounded of $starts; $unprintable whose rows could not be shown",
	$bounded == $starts && $unprintable == 0);
record('bad input', 'histogram file fuzzer: logged what the model says (starts without evictions)',
	"$hist_agreed of $hist_checked", $hist_checked >= 10 && $hist_agreed == $hist_checked);
record('bad input', 'histograms: file removed at start, none disagreeing with its record, saved with its statistics file',
	"$saved_pairs of $starts", $saved_pairs == $starts);

# The history file: valid files, and mutations and truncations of them, one
# server start each.  A file is made as the worker makes it, by putting
# samples into a small ring of its own that wraps and drops its oldest.  A
# model of the load says which message it logs, how many samples it reads
# (those from the oldest that check out, up to the first that does not) and
# how many of them SQL shows (those with rows).  The server always starts,
# shows every sample it holds, and the statistics load as ever.
my $history_file = $node->data_dir . '/pg_stat/qz_wait_states.history';
my $h_size = 1440;
my $h_sample_fmt = 'L L q Q q q q l l L l';    # 64 bytes, then the rows packed
my ($ts_min, $ts_end) = (-211_813_488_000_000_000, 9_223_371_331_200_000_000);

# Unsigned LEB128, as the rows hold their counts
sub varint
{
	my ($v) = @_;
	my $b = '';
	while ($v >= 0x80) { $b .= chr(($v & 0x7F) | 0x80); $v >>= 7; }
	return $b . chr($v);
}

# The number at offset $$off of $s, or undef if it runs past the end or
# beyond 64 bits
sub get_varint
{
	my ($s, $off) = @_;
	my ($v, $shift) = (0, 0);
	while ($shift < 64 && $$off < length $s)
	{
		my $b = ord(substr($s, $$off++, 1));
		return undef if $shift == 63 && $b > 1;
		$v |= ($b & 0x7F) << $shift;
		return $v if !($b & 0x80);
		$shift += 7;
	}
	return undef;
}

sub history_bounds
{
	my ($oldest, $next, $head) = @_;
	my $b = pack('q q Q', $oldest, $next, $head);
	return $b . pack('L L', crc32c($b), 0);
}

sub valid_history
{
	my $cap = 8 * (128 + int(rand(1024)));
	my $n = int(rand(4)) ? int(rand(8)) : int(rand(60));
	my $data = "\0" x $cap;
	my ($oldest, $next, $head, $tail, $hi) = (0, 0, 0, 0, 0);
	my @held;
	my $t = 820_000_000_000_000 + int(rand(1e12));
	for (1 .. $n)
	{
		my ($nkept, $nrest) = (int(rand(4)), int(rand(3)));
		my $rows = '';
		for (1 .. $nkept)
		{
			# longest wait known, histogram, and in a quarter a database and role
			my $flags = int(rand(2)) | (int(rand(2)) ? 2 : 0) | (int(rand(4)) ? 0 : 8);
			my $row = pack('q L C C d d', int(rand(1e9)), ipc_code(int(rand(50))), int(rand(18)),
				$flags, rand(100), rand(100))
			  . varint(int(rand(1000))) . varint(int(rand(1e6)));
			$row .= varint(int(rand(5e9))) if $flags & 1;
			if ($flags & 2)
			{
				my $mask = 0;
				$mask |= 1 << int(rand(33)) for 1 .. int(rand(4));
				$row .= varint($mask);
				$row .= join('', map { ($mask >> $_) & 1 ? varint(1 + int(rand(1e5))) : '' } 0 .. 32);
			}
			$row .= varint(int(rand(2**32))) . varint(int(rand(2**32))) if $flags & 8;
			$rows .= $row;
		}
		for (1 .. $nrest)
		{
			$rows .= pack('L C d d', ipc_code(int(rand(50))), int(rand(18)), rand(100), rand(100))
			  . varint(int(rand(1000)));
		}
		$rows .= "\0" x (-length($rows) % 8);
		my $len = 64 + length $rows;
		# where the worker puts it, dropping the oldest that it overlaps
		my $at = $tail;
		my $off = $at % $cap;
		$at += $cap - $off if $off != 0 && $cap - $off < $len;
		shift @held, $oldest++ while @held && $held[0] + $cap < $at + $len;
		$head = @held ? $held[0] : $at;
		if ($at != $tail && $off != 0)
		{
			substr($data, $off, 4) = pack('L', 0);
			$hi = $off + 4 if $off + 4 > $hi;
		}
		my $body = pack('q Q q q q l l L l', $next, $at, $t, $t + 60_000_000, int(rand(3)),
			$nkept, $nrest, int(rand(2)), 0) . $rows;
		substr($data, $at % $cap, $len) = pack('L L', $len, crc32c($body)) . $body;
		$hi = $at % $cap + $len if $at % $cap + $len > $hi;
		push @held, $at;
		$next++;
		$tail = $at + $len;
		$t += 60_000_000;
	}
	my $file = pack('L L L L Q', 0x20261226, 3, 1800, 0, $cap) . history_bounds($oldest, $next, $head);
	# the file ends at the last byte written
	return $file . "\0" x (64 - length $file) . substr($data, 0, $hi);
}

# The sample at the head of a file, its offset and length; undef if none
sub head_sample
{
	my ($bytes) = @_;
	return if length($bytes) < 64;
	my $cap = unpack('x16 Q', $bytes);
	return if !$cap;
	my $off = 64 + unpack('x40 Q', $bytes) % $cap;
	return if $off + 64 > length $bytes;
	my $len = unpack("x$off L", $bytes);
	return if $len < 64 || $off + $len > length $bytes;
	return ($off, $len);
}

sub mutate_history
{
	my ($bytes) = @_;
	for (1 .. 1 + int(rand(2)))
	{
		my $len = length $bytes;
		my $r = int(rand(6));
		if ($r == 0 && $len)
		{
			substr($bytes, int(rand($len)), 1) = chr(int(rand(256)));
		}
		elsif ($r == 1)
		{
			$bytes = substr($bytes, 0, int(rand($len + 1)));
		}
		elsif ($r == 2 && $len >= 64)
		{
			# version 2 holds no rows of a database or role
			my @f = ([ 0, 'L', [ 0x20261223 ] ], [ 4, 'L', [ 1, 2, 4 ] ], [ 8, 'L', [ 1700, 1900 ] ],
				[ 16, 'Q', [ 0, 7, 8, 64, 2**40 ] ]);
			my ($off, $fmt, $vals) = @{ $f[ int(rand(@f)) ] };
			substr($bytes, $off, length pack($fmt, 0)) = pack($fmt, $vals->[ int(rand(@$vals)) ]);
		}
		elsif ($r == 3 && $len >= 64)
		{
			# bounds that check out but say something else
			my ($oldest, $next, $head) = unpack('x24 q q Q', $bytes);
			my @b = ([ $oldest, $next + 1, $head ], [ $oldest - 1, $next, $head ],
				[ $oldest + 1, $next, $head ], [ $oldest, $next, $head + 8 ],
				[ -1, $next, $head ], [ $oldest, $oldest - 1, $head ], [ 0, 2**40, 0 ]);
			substr($bytes, 24, 32) = history_bounds(@{ $b[ int(rand(@b)) ] });
		}
		elsif ($r == 4 && (my ($off, $slen) = head_sample($bytes)))
		{
			# a field of the oldest sample, its checksum made to match
			my @f = ([ 48, 'l', [ -1, 0, 1, 2**31 - 1 ] ], [ 52, 'l', [ -1, 129, 2**31 - 1 ] ],
				[ 24, 'q', [ -1, 0, 2**62, $ts_end ] ], [ 32, 'q', [ -1, 0, 2**62, $ts_end ] ],
				[ 40, 'q', [ -1 ] ], [ 56, 'L', [ 2, 0x80000000 ] ]);
			my ($foff, $fmt, $vals) = @{ $f[ int(rand(@f)) ] };
			substr($bytes, $off + $foff, length pack($fmt, 0)) = pack($fmt, $vals->[ int(rand(@$vals)) ]);
			substr($bytes, $off + 4, 4) = pack('L', crc32c(substr($bytes, $off + 8, $slen - 8)));
		}
		else
		{
			$bytes .= join('', map { chr(int(rand(256))) } 1 .. int(rand(100)));
		}
	}
	return $bytes;
}

# The rows of a sample that SQL shows (those of codes that mean the same in
# every run), or undef if the load finds it invalid; rows of a database and
# role (flag 8) only in a file of version 3
sub history_rows
{
	my ($s, $format) = @_;
	my $slen = length $s;
	my (undef, undef, undef, undef, $start, $end, $ev, $nkept, $nrest, $flags) =
	  unpack($h_sample_fmt, $s);
	return undef unless $start >= $ts_min && $start < $ts_end && $end >= $ts_min && $end < $ts_end
	  && $end >= $start && $ev >= 0 && $nkept >= 0 && $nrest >= 0 && $nrest <= 128
	  && ($flags & ~1) == 0;
	my ($off, $rows) = (64, 0);
	for (1 .. $nkept)
	{
		return undef if $slen - $off < 30;
		my (undef, $code, $bt, $kflags, $total, $wait) = unpack("x$off q L C C d d", $s);
		$off += 30;
		my @n = (get_varint($s, \$off), get_varint($s, \$off));
		push @n, get_varint($s, \$off) if $kflags & 1;
		return undef if grep { !defined } @n;
		return undef if $n[0] > 2**63 - 1;
		if ($kflags & 2)
		{
			my $mask = get_varint($s, \$off);
			return undef if !defined $mask || $mask >> 33;
			for my $b (0 .. 32)
			{
				next unless ($mask >> $b) & 1;
				my $c = get_varint($s, \$off);
				return undef if !defined $c || $c > 2**32 - 1;
			}
		}
		if ($kflags & 8)
		{
			for (1 .. 2)
			{
				my $oid = get_varint($s, \$off);
				return undef if !defined $oid || $oid > 2**32 - 1;
			}
		}
		return undef unless $bt < 18 && ($kflags & ~($format == 3 ? 15 : 7)) == 0
		  && $total >= 0 && $wait >= 0;
		$rows++ unless per_run($code);
	}
	for (1 .. $nrest)
	{
		return undef if $slen - $off < 21;
		my ($code, $bt, $total, $wait) = unpack("x$off L C d d", $s);
		$off += 21;
		my $calls = get_varint($s, \$off);
		return undef unless defined $calls && $calls <= 2**63 - 1 && $bt < 18 && $total >= 0
		  && $wait >= 0;
		$rows++ unless per_run($code);
	}
	return undef if $slen - $off >= 8 || substr($s, $off) =~ /[^\0]/;
	return $rows;
}

# What the load logs ('read', 'invalid' or 'loaded'), the samples it reads
# and those of them that SQL shows
sub history_model
{
	my ($b) = @_;
	my $len = length $b;
	return ('read', 0, 0) if $len < 64;
	my ($magic, $format, $pgver, undef, $cap) = unpack('L L L L Q', $b);
	return ('invalid', 0, 0) if $magic != 0x20261226 || ($format != 2 && $format != 3) || $pgver != 1800
	  || $cap < 64 || $cap % 8 || $len > 64 + $cap;
	my ($oldest, $next, $head, $crc) = unpack('x24 q q Q L', $b);
	return ('invalid', 0, 0) if $crc != crc32c(substr($b, 24, 24))
	  || $oldest < 0 || $next < $oldest || $next - $oldest > int($cap / 64);
	my $data = substr($b, 64);
	my $have = length $data;
	my @found;
	my $pos = $head;
	for my $seq ($oldest .. $next - 1)
	{
		my $off = $pos % $cap;
		last if $off + 64 > $have;
		my ($slen, $scrc, $sseq, $spos) = unpack("x$off L L q Q", $data);
		last if $slen < 64 || $slen % 8 || $off + $slen > $have || $sseq != $seq || $spos != $pos
		  || $scrc != crc32c(substr($data, $off + 8, $slen - 8));
		my $rows = history_rows(substr($data, $off, $slen), $format);
		last unless defined $rows;
		push @found, $rows;
		$pos += $slen;
		$off = $pos % $cap;
		$pos += $cap - $off if $off != 0 && ($off + 4 > $have || unpack("x$off L", $data) == 0);
	}
	splice(@found, 0, @found - $h_size) if @found > $h_size;
	return ('loaded', scalar @found, scalar grep { $_ > 0 } @found);
}

my %h_messages = (
	read => qr/could not read file "pg_stat\/qz_wait_states\.history"/,
	invalid => qr/ignoring invalid data in file "pg_stat\/qz_wait_states\.history"/,
	loaded => qr/read \d+ samples of the history of qz_wait_states from file "pg_stat\/qz_wait_states\.history"/);
my $h_deadline = time() + by_form(45, 450);
my $h_target = by_form(50, 400);
my ($h_starts, $h_agreed) = (0, 0);
my %h_outcomes;
my @h_bad;
my $stats_seed = valid_file(20);
while ($h_starts < $h_target && time() < $h_deadline)
{
	my $valid = valid_history();
	my $bytes = rand() < 0.2 ? $valid : mutate_history($valid);
	my ($want, $read, $samples) = history_model($bytes);
	open my $fh, '>:raw', $history_file or die "could not write $history_file: $!";
	print $fh $bytes;
	close $fh;
	open $fh, '>:raw', $file or die "could not write $file: $!";
	print $fh $stats_seed;
	close $fh;
	unlink $hist_file;

	my $offset = -s $node->logfile;
	$h_starts++;
	if (!$node->start(fail_ok => 1))
	{
		push @h_bad, "history start $h_starts: the server did not start";
		last;
	}
	my $log = slurp_file($node->logfile, $offset);
	my $got = join(',', grep { $log =~ $h_messages{$_} } sort keys %h_messages);
	my @trouble = log_trouble($node, $offset);
	my ($ret, $held) = $node->psql('postgres', q{
		SELECT count(DISTINCT sample_start) FROM qz_wait_states_history()
		 WHERE sample_start < pg_postmaster_start_time()});
	my ($sret) = $node->psql('postgres', 'SELECT * FROM qz_wait_states_history');
	my $stats = $node->safe_psql('postgres', qq{
		SELECT count(*) FROM qz_wait_states_data() WHERE queryid BETWEEN $marker AND $marker + 1000000});
	my ($logged) = $log =~ /read (\d+) samples of the history/;
	$logged //= 0;
	$node->stop;
	$h_outcomes{$want}++;
	my $ok = $got eq $want && !@trouble && $ret == 0 && $sret == 0 && $held == $samples
	  && $logged == $read && $stats > 0;
	$h_agreed++ if $ok;
	push @h_bad, "history start $h_starts: model '$want' $read read, $samples shown, "
	  . "log '$got' $logged read, $held shown, statistics $stats; @trouble"
	  unless $ok;
}
unlink $file, $hist_file, $history_file;
diag(join("\n", @h_bad[0 .. ($#h_bad < 9 ? $#h_bad : 9)])) if @h_bad;
record('bad input', 'history file fuzzer: one server start per file, logged and kept what the model says',
	"$h_starts starts (" . join(', ', map { "$h_outcomes{$_} $_" } sort keys %h_outcomes)
	  . "); $h_agreed agreed, the statistics loaded each time",
	$h_starts >= 20 && $h_agreed == $h_starts);

# Settings out of range are refused at start: the server's settings
# machinery keeps the default instead (without a message in this version).
my @refused_start = (
	[ 'qz_wait_states.max = 99', 'qz_wait_states.max', 10000 ],
	[ 'qz_wait_states.max = 1073741824', 'qz_wait_states.max', 10000 ],
	[ "qz_wait_states.max = 'many'", 'qz_wait_states.max', 10000 ],
	[ "qz_wait_states.save = 'perhaps'", 'qz_wait_states.save', 'on' ]);
my $refused = 0;
for my $case (@refused_start)
{
	my ($line, $name, $default) = @$case;
	$node->append_conf('postgresql.conf', "$line\n");
	$node->start;
	my $value = $node->safe_psql('postgres', "SHOW $name");
	$node->stop;
	$refused += check($value eq $default, "refused at start: $line ($name is $value)");
	$node->append_conf('postgresql.conf', "qz_wait_states.max = $max\nqz_wait_states.save = on\n");
}
$node->start;
$node->safe_psql('postgres', q{
	CREATE EXTENSION qzws_test;
	CREATE ROLE regress_rel_user LOGIN;
});
# The bootstrap superuser is named after the user who ran initdb.
my $superuser = $node->safe_psql('postgres', 'SELECT current_user');
my @refused_run = (
	[ $superuser, 'SET qz_wait_states.max = 200', qr/cannot be changed without restarting the server/ ],
	[ $superuser, 'ALTER SYSTEM SET qz_wait_states.max = 99', qr/99 is outside the valid range/ ],
	[ $superuser, 'SET qz_wait_states.save = off', qr/cannot be changed now/ ],
	[ $superuser, 'SET qz_wait_states.unknown = 1', qr/invalid configuration parameter name "qz_wait_states.unknown"/ ],
	[ 'regress_rel_user', 'SELECT qz_wait_states_reset()', qr/permission denied for function qz_wait_states_reset/ ],
	[ 'regress_rel_user', 'ALTER SYSTEM SET qz_wait_states.save = off', qr/permission denied to set parameter "qz_wait_states.save"/ ],
	[ 'regress_rel_user', 'SET qz_wait_states.save = off', qr/cannot be changed now/ ],
	[ 'regress_rel_user', "SELECT pg_read_binary_file('pg_stat/qz_wait_states.stat')", qr/permission denied for function pg_read_binary_file/ ]
	);
for my $case (@refused_run)
{
	my ($role, $sql, $message) = @$case;
	my ($ret, $out, $err) = $node->psql('postgres', $sql,
		connstr => $node->connstr('postgres') . " user=$role");
	$refused += check($ret != 0 && $err =~ $message, "refused as $role: $sql") or diag($err);
}
# What it may do: read the statistics, which hold no query text.
my ($ret) = $node->psql('postgres', 'SELECT count(*) FROM qz_wait_states_data()',
	connstr => $node->connstr('postgres') . ' user=regress_rel_user');
my $total = @refused_start + @refused_run;
record('bad input', 'out-of-range settings refused; an unprivileged role cannot reset, change settings or read the file',
	"$refused of $total refused", $refused == $total && $ret == 0);

$node->stop;
done_testing();
