# Bad input: a fuzzer of the statistics file (mutations and truncations of
# valid files, one server start each, bounded in time), settings out of
# range, and what an unprivileged role may do.
#
# For every start a model of the load predicts which of the file's messages
# is logged, if any, and how many of its records the table then holds.  The
# server always starts, logs what the model says, removes the file, holds at
# most qz_wait_states.max records (the file that its clean stop writes says
# how many), and writes that file readable only by its own user.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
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
my $record_fmt = 'q L l q d d d q q L L';    # 72 bytes, as in shared memory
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
# 0, queryid from the marker), and whether both are exact: not when an
# eviction ran, whose victims the model does not choose.
sub model
{
	my ($bytes) = @_;
	my $len = length $bytes;
	my %calls;
	my $count = 0;
	my $exact = 1;
	my $result = sub {
		my ($message) = @_;
		my $shown = grep {
			my ($qid) = unpack('q', $_);
			$calls{$_} != 0 && $qid >= $marker && $qid <= $marker + 1000000
		} keys %calls;
		return ($message, $count, $shown, $exact);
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
	}
	return $result->('');
}

my @messages = (
	[ read => qr/could not read file "pg_stat\/qz_wait_states.stat"/ ],
	[ invalid => qr/ignoring invalid data in file "pg_stat\/qz_wait_states.stat"/ ],
	[ write => qr/could not write file "pg_stat\/qz_wait_states.stat.tmp"/ ]);

my $budget = by_form(90, 900);
my $target = by_form(100, 600);
my $deadline = time() + $budget;
my ($starts, $agreed, $bounded, $unprintable) = (0, 0, 0, 0);
my %outcomes;
my @bad;
while ($starts < $target && time() < $deadline)
{
	my $seed = valid_file(int(rand(3)) ? int(rand($max + 1)) : int(rand(3 * $max)));
	my $bytes = rand() < 0.1 ? $seed : mutate($seed);
	my ($want, $loaded, $shown, $exact) = model($bytes);
	open my $fh, '>:raw', $file or die "could not write $file: $!";
	print $fh $bytes;
	close $fh;

	my $offset = -s $node->logfile;
	$starts++;
	if (!$node->start(fail_ok => 1))
	{
		push @bad, "start $starts: the server did not start";
		last;
	}
	my $log = slurp_file($node->logfile, $offset);
	my $got = join(',', map { $_->[0] } grep { $log =~ $_->[1] } @messages);
	my @trouble = log_trouble($node, $offset);
	my ($rows, $named) = split /\|/, $node->safe_psql('postgres', qq{
		SELECT count(*), count(wait_event) FROM qz_wait_states_data()
		 WHERE queryid BETWEEN $marker AND $marker + 1000000});
	# Every row loaded can be shown.
	my ($ret) = $node->psql('postgres', 'SELECT * FROM qz_wait_states_data()');
	$unprintable++ if $ret != 0;
	$node->stop;

	my ($in_file) = -e $file ? unpack('x8 l', slurp_file($file)) : (0);
	my $mode = -e $file ? (stat $file)[2] & 07777 : 0600;
	$outcomes{ $want || 'loaded' }++;
	my $ok = $got eq $want && !@trouble;
	$agreed++ if $ok;
	push @bad, "start $starts: model '$want', log '$got'; @trouble" unless $ok;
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
}
unlink $file;
diag(join("\n", @bad[0 .. ($#bad < 9 ? $#bad : 9)])) if @bad;
my $summary = join(', ', map { "$outcomes{$_} $_" } sort keys %outcomes);
record('bad input', "statistics file fuzzer (max = $max), one server start per file",
	"$starts starts ($summary); $agreed logged what the model says",
	$starts >= 20 && $agreed == $starts);
record('bad input', 'after every start: at most max records, file removed then saved 0600',
	"$bounded of $starts; $unprintable whose rows could not be shown",
	$bounded == $starts && $unprintable == 0);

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
