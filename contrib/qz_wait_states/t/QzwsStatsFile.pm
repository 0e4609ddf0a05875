# Statistics files of qz_wait_states for tests: build them from records,
# with the damage a case needs, and parse the file a server wrote; the same
# for the histogram file that goes with a statistics file.  Also reads
# qz_wait_states_data() in the same units as a record, so that rows and
# records can be compared exactly.

package QzwsStatsFile;

use strict;
use warnings FATAL => 'all';

use Exporter 'import';
use PostgreSQL::Test::Utils;

our @EXPORT = qw(
  QZWS_HEADER QZWS_HEADER_SCOPED QZWS_VERSION QZWS_RECORD_SIZE QZWS_STAT_FILE
  stat_record pack_stats_file write_stats_file read_stats_file
  table_rows exact
  QZWS_HIST_HEADER QZWS_HIST_FORMAT QZWS_HIST_FORMAT_SCOPED QZWS_HIST_RECORD_SIZE QZWS_HIST_FILE
  crc32c hist_record pack_hist_file write_hist_file read_hist_file
);

use constant QZWS_HEADER => 0x20260324;

# The file of records with their database and role (dbid, userid) before
# each, written with qz_wait_states.track_database_user on
use constant QZWS_HEADER_SCOPED => 0x20270104;
use constant QZWS_VERSION => 1800;
use constant QZWS_RECORD_SIZE => 72;

# Relative to the data directory, as the server names it in its messages
use constant QZWS_STAT_FILE => 'pg_stat/qz_wait_states.stat';

# A WaitStateEntry in the machine's byte order: the 16-byte key, calls,
# total/min/max time, first_seen, max_time_at, lock_word, 4 alignment bytes.
my $record_layout = 'q L l q d d d q q L x4';
my @record_fields = qw(queryid wait_event_info backend_type calls
  total_time min_time max_time first_seen max_time_at lock_word);

# A record with defaults for the fields not given: one wait of 1 ms by a
# client backend on Timeout/PgSleep.
sub stat_record
{
	my (%f) = @_;
	my %r = (
		queryid => 0,
		wait_event_info => 0x09000002,
		backend_type => 1,
		calls => 1,
		total_time => 1.0,
		min_time => 1.0,
		max_time => 1.0,
		first_seen => 0,
		max_time_at => 0,
		lock_word => 0,
		%f);
	return \%r;
}

# The bytes of a file.  Options: records (array of records), header,
# version and count (default: the valid header and version, and the number
# of records), trailing (bytes after the records), length (cut the file),
# scoped (the records with their dbid and userid, under that header).
sub pack_stats_file
{
	my (%o) = @_;
	my @records = @{ $o{records} // [] };
	my $bytes = pack('L L l',
		$o{header}  // ($o{scoped} ? QZWS_HEADER_SCOPED : QZWS_HEADER),
		$o{version} // QZWS_VERSION,
		$o{count}   // scalar(@records));
	for (@records)
	{
		$bytes .= pack('L L', $_->{dbid} // 0, $_->{userid} // 0) if $o{scoped};
		$bytes .= pack($record_layout, @{$_}{@record_fields});
	}
	$bytes .= $o{trailing} // '';
	$bytes = substr($bytes, 0, $o{length}) if defined $o{length};
	return $bytes;
}

# The histogram file: a header, its format version, the server version,
# the CRC-32C of the statistics file it goes with, a count, then records of
# the 16-byte key and 33 counts (32 buckets, then the waits in none).
use constant QZWS_HIST_HEADER => 0x20261223;
use constant QZWS_HIST_FORMAT => 1;
use constant QZWS_HIST_FORMAT_SCOPED => 2;
use constant QZWS_HIST_RECORD_SIZE => 16 + 33 * 8;
use constant QZWS_HIST_FILE => 'pg_stat/qz_wait_states.hist';

my $hist_layout = 'q L l Q33';

# CRC-32C (Castagnoli), as the server computes it
my @crc_table = map {
	my $c = $_;
	$c = ($c & 1) ? (($c >> 1) ^ 0x82F63B78) : ($c >> 1) for 1 .. 8;
	$c
} 0 .. 255;

sub crc32c
{
	my ($bytes) = @_;
	my $crc = 0xFFFFFFFF;
	$crc = $crc_table[ ($crc ^ $_) & 0xFF ] ^ ($crc >> 8) for unpack('C*', $bytes);
	return $crc ^ 0xFFFFFFFF;
}

# A histogram record for the key of a statistics record: counts given as
# { bucket => count }, the waits in no bucket as unbucketed.
sub hist_record
{
	my ($r, %f) = @_;
	my @counts = (0) x 33;
	$counts[$_] = $f{counts}{$_} for keys %{ $f{counts} // {} };
	$counts[32] = $f{unbucketed} // 0;
	return { (map { $_ => $r->{$_} } qw(queryid wait_event_info backend_type dbid userid)),
		counts => \@counts };
}

# The bytes of a histogram file for the statistics file of the given bytes.
# Options: records, scoped (format 2: each key after its dbid and userid),
# and to damage it: header, format, version, crc, count, trailing, length.
sub pack_hist_file
{
	my (%o) = @_;
	my @records = @{ $o{records} // [] };
	my $bytes = pack('L L L L l',
		$o{header}  // QZWS_HIST_HEADER,
		$o{format}  // ($o{scoped} ? QZWS_HIST_FORMAT_SCOPED : QZWS_HIST_FORMAT),
		$o{version} // QZWS_VERSION,
		$o{crc}     // crc32c($o{stats}),
		$o{count}   // scalar(@records));
	for (@records)
	{
		$bytes .= pack('L L', $_->{dbid} // 0, $_->{userid} // 0) if $o{scoped};
		$bytes .= pack($hist_layout, @{$_}{qw(queryid wait_event_info backend_type)},
			@{ $_->{counts} });
	}
	$bytes .= $o{trailing} // '';
	$bytes = substr($bytes, 0, $o{length}) if defined $o{length};
	return $bytes;
}

sub write_hist_file
{
	my ($path, %o) = @_;
	open(my $fh, '>:raw', $path) or die "could not write $path: $!";
	print $fh pack_hist_file(%o);
	close($fh) or die "could not write $path: $!";
	return;
}

# Parse a histogram file written by the server.
sub read_hist_file
{
	my ($path) = @_;
	my $bytes = slurp_file($path);
	die "$path: too short for a header" if length($bytes) < 20;
	my ($header, $format, $version, $crc, $count) = unpack('L L L L l', $bytes);
	my @records;
	for my $i (0 .. $count - 1)
	{
		my $off = 20 + $i * QZWS_HIST_RECORD_SIZE;
		die "$path: record $i is cut short"
		  if $off + QZWS_HIST_RECORD_SIZE > length($bytes);
		my ($q, $w, $b, @counts) =
		  unpack($hist_layout, substr($bytes, $off, QZWS_HIST_RECORD_SIZE));
		push @records,
		  { queryid => $q, wait_event_info => $w, backend_type => $b, counts => \@counts };
	}
	return {
		header => $header,
		format => $format,
		version => $version,
		crc => $crc,
		count => $count,
		records => \@records,
		trailing => length($bytes) - 20 - ($count > 0 ? $count : 0) * QZWS_HIST_RECORD_SIZE,
	};
}

sub write_stats_file
{
	my ($path, %o) = @_;
	open(my $fh, '>:raw', $path) or die "could not write $path: $!";
	print $fh pack_stats_file(%o);
	close($fh) or die "could not write $path: $!";
	return;
}

# Parse a file written by the server: header, version, count, records and
# the number of bytes after the records.  Dies if the file is shorter than
# its count says.
sub read_stats_file
{
	my ($path) = @_;
	my $bytes = slurp_file($path);
	die "$path: too short for a header" if length($bytes) < 12;
	my ($header, $version, $count) = unpack('L L l', $bytes);
	my @records;
	for my $i (0 .. $count - 1)
	{
		my $off = 12 + $i * QZWS_RECORD_SIZE;
		die "$path: record $i is cut short"
		  if $off + QZWS_RECORD_SIZE > length($bytes);
		my %r;
		@r{@record_fields} =
		  unpack($record_layout, substr($bytes, $off, QZWS_RECORD_SIZE));
		push @records, \%r;
	}
	my $end = 12 + ($count > 0 ? $count : 0) * QZWS_RECORD_SIZE;
	return {
		header => $header,
		version => $version,
		count => $count,
		records => \@records,
		trailing => length($bytes) - $end,
	};
}

# A double as text that no other double shares (Perl's own text has only
# 15 digits), so that rows and records compare exactly
sub exact
{
	my ($x) = @_;
	return sprintf('%.17g', $x);
}

# The rows of qz_wait_states_data() (optionally filtered by a WHERE clause
# over its columns), in record units: times as the exact doubles (as text
# by exact()), the timestamps as microseconds since 2000-01-01, as the
# server stores them.
sub table_rows
{
	my ($node, $where) = @_;
	$where //= 'true';
	my $out = $node->safe_psql(
		'postgres', qq{
		SELECT backend_type, queryid, wait_event_type, wait_event, calls,
		       encode(float8send(total_time), 'hex'),
		       encode(float8send(min_time), 'hex'),
		       encode(float8send(max_time), 'hex'),
		       (extract(epoch FROM first_seen) * 1000000)::bigint - 946684800000000,
		       (extract(epoch FROM max_time_at) * 1000000)::bigint - 946684800000000
		FROM qz_wait_states_data() WHERE $where ORDER BY 2, 3, 4, 1});
	my @rows;
	for my $line (split /\n/, $out)
	{
		my %r;
		@r{
			qw(backend_type queryid wait_event_type wait_event calls
			  total_time min_time max_time first_seen max_time_at)
		} = split /\|/, $line, -1;
		$r{$_} = exact(unpack('d>', pack('H*', $r{$_})))
		  for qw(total_time min_time max_time);
		push @rows, \%r;
	}
	return \@rows;
}

1;
