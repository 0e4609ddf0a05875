# The statistics file: saved at a clean shutdown and loaded (then removed)
# at start; the qz_wait_states.save setting at either end; damaged,
# unreadable and unrenamable files; and stops that must write nothing.

use strict;
use warnings FATAL => 'all';

use FindBin;
use IPC::Run;
use lib $FindBin::RealBin;

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsStatsFile;
use Test::More;

# Timeout wait events, on which no process of the server waits by itself
my $PG_SLEEP = 0x09000002;
my $RECOVERY_APPLY_DELAY = 0x09000003;

# Events whose codes mean the same in every run, and some that do not: a
# registered Extension and InjectionPoint event, and the tranches of
# extensions' LWLocks (from LWTRANCHE_FIRST_USER_DEFINED, 95 in this major
# version, on)
my $PLAIN_EXTENSION = 0x07000000;
my $CUSTOM_EXTENSION = 0x07000001;
my $INJECTION_POINT = 0x0B000001;
my $LAST_BUILTIN_TRANCHE = 0x01000000 | 94;
my $FIRST_EXTENSION_TRANCHE = 0x01000000 | 95;
my $LAST_EXTENSION_TRANCHE = 0x0100FFFF;

# Query ids of crafted records; no statement of the test has one like them
my $BASE_QID = 7_000_000_000;
my $crafted_rows = "queryid BETWEEN $BASE_QID AND $BASE_QID + 1000";
my $timeout_rows = "wait_event IN ('PgSleep', 'RecoveryApplyDelay')";

my $node = PostgreSQL::Test::Cluster->new('stats_file');
$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
autovacuum = off
restart_after_crash = on
});

my $stat_file = $node->data_dir . '/' . QZWS_STAT_FILE;
my $tmp_file = "$stat_file.tmp";

# The module's messages, as logged
my $invalid_msg =
  qr/LOG:  ignoring invalid data in file "pg_stat\/qz_wait_states\.stat"$/;
my $read_msg =
  qr/LOG:  could not read file "pg_stat\/qz_wait_states\.stat": (.+)$/;
my $any_module_msg =
  qr/^.*(?:ignoring invalid data in file|could not (?:read|write) file) "pg_stat\/qz_wait_states\.stat.*$/m;

# Run a step and return what the server logged meanwhile
sub logged_by
{
	my ($step) = @_;
	my $offset = -s $node->logfile;
	$step->();
	return slurp_file($node->logfile, $offset);
}

sub module_messages
{
	my ($log) = @_;
	return [ $log =~ /$any_module_msg/g ];
}

# Waits on two Timeout events, flushed at once: keys that nothing else
# touches.  qzws_test is not preloaded: its functions serve without it.
sub make_waits
{
	$node->safe_psql(
		'postgres', qq{
		SELECT qzws_test_wait($PG_SLEEP, 3, 1), qzws_test_wait($RECOVERY_APPLY_DELAY, 2, 2);
		SELECT qzws_test_flush(false);});
	return;
}

# Record i of a crafted file
sub crafted
{
	my ($i, %f) = @_;
	return stat_record(
		queryid => $BASE_QID + $i,
		calls => $i,
		total_time => 10.25 * $i,
		min_time => 0.5 * $i,
		max_time => 2.75 * $i,
		first_seen => 800_000_000_000_000 + $i,
		max_time_at => 800_000_000_000_000 + 2 * $i,
		%f);
}

# A record, as table_rows shows it; its event is given as [class, name]
# unless it is Timeout/PgSleep
sub as_row
{
	my ($r, $backend_type, $event) = @_;
	my ($class, $name) = @{ $event // [ 'Timeout', 'PgSleep' ] };
	return {
		backend_type => $backend_type // 'client backend',
		queryid => $r->{queryid},
		wait_event_type => $class,
		wait_event => $name,
		calls => $r->{calls},
		(map { $_ => exact($r->{$_}) } qw(total_time min_time max_time)),
		first_seen => $r->{first_seen},
		max_time_at => $r->{max_time_at},
	};
}

# The fields a record or a row of table_rows has in common, as text
sub row_stats
{
	my ($r) = @_;
	return join ' ', $r->{queryid}, $r->{calls},
	  (map { exact($r->{$_}) } qw(total_time min_time max_time)),
	  $r->{first_seen}, $r->{max_time_at};
}

$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');
my $log;
is_deeply(module_messages(slurp_file($node->logfile)),
	[], 'no file at the first start: nothing logged');

# Clean stop and start: the file holds the table, and the table after the
# start holds the file, timestamps included; the file is then gone.
{
	make_waits();
	my $before = table_rows($node, $timeout_rows);
	is(scalar(@$before), 2, 'round trip: two keys of Timeout waits');

	$node->stop;
	ok(!-e $tmp_file, 'round trip: no temporary file left');
	my $file = read_stats_file($stat_file);
	is($file->{header}, QZWS_HEADER, 'round trip: header');
	is($file->{version}, QZWS_VERSION, 'round trip: version');
	is($file->{trailing}, 0, 'round trip: nothing after the records');
	is_deeply([ grep { $_->{lock_word} != 0 } @{ $file->{records} } ],
		[], 'round trip: lock_word 0 in every record');
	is_deeply(
		[
			grep { $_->{backend_type} < 0 || $_->{backend_type} > 17 }
			  @{ $file->{records} }
		],
		[],
		'round trip: every backend type valid');
	is_deeply(
		[
			sort map { row_stats($_) }
			  grep {
					 $_->{wait_event_info} == $PG_SLEEP
				  || $_->{wait_event_info} == $RECOVERY_APPLY_DELAY
			  } @{ $file->{records} }
		],
		[ sort map { row_stats($_) } @$before ],
		'round trip: the file holds the rows as the table showed them');

	$log = logged_by(sub { $node->start });
	is_deeply(module_messages($log), [],
		'round trip: nothing logged at start');
	ok(!-e $stat_file, 'round trip: file removed after the load');
	is_deeply(table_rows($node, $timeout_rows),
		$before, 'round trip: rows equal in every column after the start');
}

# qz_wait_states.save off at start: the file is neither read nor removed,
# and a stop with saving off leaves it as it was; the next start with
# saving on loads it.
{
	$node->stop;
	write_stats_file($stat_file, records => [ crafted(1) ]);
	my $bytes = slurp_file($stat_file);
	$node->append_conf('postgresql.conf', 'qz_wait_states.save = off');
	$node->start;
	is_deeply(table_rows($node, $crafted_rows),
		[], 'save off at start: file not read');
	is(slurp_file($stat_file), $bytes,
		'save off at start: file left in place');
	$node->stop;
	is(slurp_file($stat_file), $bytes, 'save off at stop: file not written');

	$node->append_conf('postgresql.conf', 'qz_wait_states.save = on');
	$node->start;
	is_deeply(
		table_rows($node, $crafted_rows),
		[ as_row(crafted(1)) ],
		'save on again: the file left in place is loaded');
	ok(!-e $stat_file, 'save on again: then removed');
}

# Saving turned off by a reload before the stop: nothing is written.
{
	make_waits();
	$node->append_conf('postgresql.conf', 'qz_wait_states.save = off');
	$node->reload;
	# a new backend takes the postmaster's settings, so this tells when
	# the postmaster, which saves, has read the change
	$node->poll_query_until('postgres', 'SHOW qz_wait_states.save', 'off')
	  or die 'reload not applied';
	$node->stop;
	ok(!-e $stat_file && !-e $tmp_file,
		'save turned off by reload: nothing written');
	$node->append_conf('postgresql.conf', 'qz_wait_states.save = on');
	$node->start;
}

# Damaged files: each is reported (or not) as its case says, what was
# loaded before the damage stays, and the file is removed.
my @five = map { crafted($_) } 1 .. 5;
my $cut_in_third = 12 + 2 * QZWS_RECORD_SIZE + 40;
my @bad_files = (
	{
		name => 'no records',
		file => { records => [] },
		loaded => [],
	},
	{
		name => 'negative count',
		file => { records => [ @five[ 0, 1 ] ], count => -1 },
		loaded => [],
	},
	{
		name => 'bytes after the records',
		file => { records => [ @five[ 0 .. 2 ] ], trailing => "\xff" x 100 },
		loaded => [ @five[ 0 .. 2 ] ],
	},
	{
		name => 'two records with one key',
		file => {
			records => [
				$five[0],
				$five[1],
				crafted(1, calls => 99, total_time => 0.125, first_seen => 5)
			]
		},
		loaded => [
			crafted(1, calls => 99, total_time => 0.125, first_seen => 5),
			$five[1]
		],
	},
	{
		name => 'backend types 0 and 17',
		file => {
			records => [
				crafted(1, backend_type => 0),
				crafted(2, backend_type => 17)
			]
		},
		loaded => [ crafted(1), crafted(2) ],
		backend_types => [ 'not initialized', 'logger' ],
	},
	{
		# custom events and extensions' LWLock tranches are numbered anew in
		# every run: a file from before the save left them out drops them
		name => 'events named for one run',
		file => {
			records => [
				crafted(1, wait_event_info => $CUSTOM_EXTENSION),
				crafted(2, wait_event_info => $PLAIN_EXTENSION),
				crafted(3, wait_event_info => $INJECTION_POINT),
				crafted(4, wait_event_info => $LAST_BUILTIN_TRANCHE),
				crafted(5, wait_event_info => $FIRST_EXTENSION_TRANCHE),
				crafted(6, wait_event_info => $LAST_EXTENSION_TRANCHE),
				crafted(7, wait_event_info => 0),
				crafted(8),
			]
		},
		loaded => [ crafted(2), crafted(4), crafted(7), crafted(8) ],
		events => [
			[ 'Extension', 'Extension' ],
			[ 'LWLock',    'AioUringCompletion' ],
			[ '', '' ]
		],
	},
	{
		# the same checks as any other record, before it is left out
		name => 'event named for one run with backend type 18',
		file => {
			records => [
				$five[0],
				crafted(2, wait_event_info => $CUSTOM_EXTENSION, backend_type => 18),
				$five[2]
			]
		},
		message => $invalid_msg,
		loaded => [ $five[0] ],
	},
	{
		name => 'wrong header',
		file => { records => [ @five[ 0, 1 ] ], header => 0x20260325 },
		message => $invalid_msg,
		loaded => [],
	},
	{
		name => 'other server version',
		file => { records => [ @five[ 0, 1 ] ], version => 1700 },
		message => $invalid_msg,
		loaded => [],
	},
	{
		name => 'empty file',
		file => { records => [], length => 0 },
		message => $read_msg,
		loaded => [],
	},
	{
		name => '11 bytes',
		file => { records => [], length => 11 },
		message => $read_msg,
		loaded => [],
	},
	{
		name => 'cut inside record 3',
		file => { records => \@five, length => $cut_in_third },
		message => $read_msg,
		loaded => [ @five[ 0, 1 ] ],
	},
	{
		name => 'count above the records',
		file => { records => [ @five[ 0, 1 ] ], count => 3 },
		message => $read_msg,
		loaded => [ @five[ 0, 1 ] ],
	},
	{
		name => 'backend type 18 in record 3',
		file => {
			records =>
			  [ @five[ 0, 1 ], crafted(3, backend_type => 18), $five[3] ]
		},
		message => $invalid_msg,
		loaded => [ @five[ 0, 1 ] ],
	},
	{
		name => 'backend type -1 in record 2',
		file => {
			records => [ $five[0], crafted(2, backend_type => -1), $five[2] ]
		},
		message => $invalid_msg,
		loaded => [ $five[0] ],
	},
	{
		# a time that no timestamp can show would make every read fail
		name => 'first_seen past the end of time in record 2',
		file => {
			records => [
				$five[0], crafted(2, first_seen => 9_223_372_036_854_775_000),
				$five[2]
			]
		},
		message => $invalid_msg,
		loaded => [ $five[0] ],
	},
	{
		name => 'max_time_at before the start of time in record 3',
		file => {
			records => [
				@five[ 0, 1 ],
				crafted(3, max_time_at => -211_813_488_000_000_001),
				$five[3]
			]
		},
		message => $invalid_msg,
		loaded => [ @five[ 0, 1 ] ],
	});

for my $case (@bad_files)
{
	my $name = $case->{name};
	$node->stop;
	write_stats_file($stat_file, %{ $case->{file} });
	$log = logged_by(sub { $node->start });

	my $messages = module_messages($log);
	if ($case->{message})
	{
		is(scalar(@$messages), 1, "$name: one message");
		like($messages->[0] // '', $case->{message}, "$name: the message");
	}
	else
	{
		is_deeply($messages, [], "$name: nothing logged");
	}

	my @bt = @{ $case->{backend_types} // [] };
	my @ev = @{ $case->{events} // [] };
	is_deeply(
		table_rows($node, $crafted_rows),
		[
			map { as_row($case->{loaded}[$_], $bt[$_], $ev[$_]) }
			  0 .. $#{ $case->{loaded} }
		],
		"$name: records loaded");
	ok(!-e $stat_file, "$name: file removed");
}

# A file that exists but cannot be opened: the read error, with its cause,
# and the file removed all the same.
{
	$node->stop;
	write_stats_file($stat_file, records => [ crafted(1) ]);
	chmod 0000, $stat_file or die "chmod: $!";
	$log = logged_by(sub { $node->start });
	my $messages = module_messages($log);
	is(scalar(@$messages), 1, 'unreadable file: one message');
	like($messages->[0] // '', $read_msg, 'unreadable file: the read error');
	like(
		$messages->[0] // '',
		qr/: Permission denied$/,
		'unreadable file: with its cause');
	is_deeply(table_rows($node, $crafted_rows),
		[], 'unreadable file: nothing loaded');
	ok(!-e $stat_file, 'unreadable file: removed');
}

# The rename at shutdown fails (a non-empty directory holds the name): the
# server reports it, the module adds nothing, and the temporary file that
# stays is not read at the next start.
{
	make_waits();
	mkdir $stat_file or die "mkdir: $!";
	append_to_file("$stat_file/keep", 'x');
	$log = logged_by(sub { $node->stop });
	is_deeply(
		[ $log =~ /^.*"pg_stat\/qz_wait_states\.stat.*$/mg ],
		[
			$log =~
			  /^.*LOG:  could not open file "pg_stat\/qz_wait_states\.stat": Is a directory$/mg
		],
		'failed rename: only the server\'s message');
	like(
		$log,
		qr/could not open file "pg_stat\/qz_wait_states\.stat": Is a directory/,
		'failed rename: the server reports it');
	ok(-f $tmp_file, 'failed rename: the temporary file stays');
	my $tmp = read_stats_file($tmp_file);
	ok((grep { $_->{wait_event_info} == $PG_SLEEP } @{ $tmp->{records} }),
		'failed rename: the temporary file holds the table');

	unlink "$stat_file/keep";
	rmdir $stat_file or die "rmdir: $!";
	$log = logged_by(sub { $node->start });
	is_deeply(module_messages($log), [],
		'after a failed rename: nothing logged at start');
	is_deeply(table_rows($node, $timeout_rows),
		[], 'after a failed rename: the temporary file is not read');
	ok(-f $tmp_file,
		'after a failed rename: the temporary file is left alone');
	unlink $tmp_file;
}

# The number of rows first seen before the given time: after an abnormal
# end, those would come from before it
sub rows_from_before
{
	my ($since) = @_;
	return $node->safe_psql('postgres',
		"SELECT count(*) FROM qz_wait_states_data() WHERE first_seen < '$since'"
	);
}

# A backend killed: the server restarts with an empty table, nothing is
# written, and the module goes on counting.
{
	make_waits();
	my $session = $node->background_psql('postgres');
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	my $since = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
	$log = logged_by(
		sub {
			my $offset = -s $node->logfile;
			kill 'KILL', $pid or die "kill: $!";
			$node->wait_for_log(
				qr/all server processes terminated; reinitializing.*database system is ready to accept connections/s,
				$offset);
		});
	eval { $session->quit };
	is_deeply(module_messages($log), [],
		'crash: nothing logged by the module');
	ok(!-e $stat_file && !-e $tmp_file, 'crash: nothing written');
	is(rows_from_before($since), '0', 'crash: the table starts empty');
	make_waits();
	is( $node->safe_psql(
			'postgres',
			"SELECT calls FROM qz_wait_states_data() WHERE wait_event = 'PgSleep'"
		),
		'3',
		'crash: the module counts again');
}

# A smart stop is as clean as the fast stops above: the file is written.
{
	make_waits();
	$node->stop('smart');
	ok(-f $stat_file, 'smart stop: file written');
	$node->start;
	ok(!-e $stat_file, 'smart stop: file loaded and removed at start');
	is(scalar(@{ table_rows($node, $timeout_rows) }),
		2, 'smart stop: the rows are back');
}

# An immediate stop is no clean shutdown: nothing is written, and the next
# start has none of the old rows.
{
	make_waits();
	my $since = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
	$node->stop('immediate');
	ok(!-e $stat_file && !-e $tmp_file, 'immediate stop: nothing written');
	$log = logged_by(sub { $node->start });
	is_deeply(module_messages($log), [],
		'immediate stop: nothing logged at start');
	is(rows_from_before($since),
		'0', 'immediate stop: the table starts empty');
}

# Files that a start with saving off left in place, from an older clean
# shutdown, never outlive a crash or an immediate stop: the start after it
# removes them whatever the setting, and no later start loads those old
# numbers.
{
	my $hist_file = $node->data_dir . '/' . QZWS_HIST_FILE;
	my @cases = (
		{
			name => 'immediate stop after a start with saving off',
			stop => sub { $node->stop('immediate') },
		},
		{
			name => 'crash with saving off throughout',
			stop => sub {
				my $session = $node->background_psql('postgres');
				my $pid = $session->query_safe('SELECT pg_backend_pid()');
				my $offset = -s $node->logfile;
				kill 'KILL', $pid or die "kill: $!";
				$node->wait_for_log(
					qr/all server processes terminated; reinitializing.*database system is ready to accept connections/s,
					$offset);
				eval { $session->quit };
				ok(!-e $stat_file && !-e $hist_file,
					'crash with saving off throughout: files removed at the restart');
				# a clean stop with saving off writes nothing and removes nothing
				$node->stop;
			},
		});
	for my $case (@cases)
	{
		my $name = $case->{name};
		make_waits();
		my $since = $node->safe_psql('postgres', 'SELECT clock_timestamp()');
		$node->stop;
		ok(-f $stat_file && -f $hist_file, "$name: a clean stop saved both files");
		$node->append_conf('postgresql.conf', 'qz_wait_states.save = off');
		$node->start;
		ok(-f $stat_file && -f $hist_file, "$name: saving off at start leaves them");
		$case->{stop}->();
		$node->append_conf('postgresql.conf', 'qz_wait_states.save = on');
		$log = logged_by(sub { $node->start });
		is_deeply(module_messages($log), [], "$name: nothing logged at start");
		is(rows_from_before($since), '0',
			"$name: the next start with saving on has none of the old rows");
		ok(!-e $stat_file && !-e $hist_file, "$name: no file left");
	}
}

# A server running alone ends without a postmaster's shutdown, and still
# saves at its normal exit.
{
	$node->stop;
	unlink $stat_file or die "unlink: $!";
	my ($in, $out, $err) = ("SELECT 1;\n", '', '');
	IPC::Run::run(
		[
			$node->installed_command('postgres'),
			'--single', '-D', $node->data_dir, 'postgres'
		],
		'<',
		\$in,
		'>',
		\$out,
		'2>',
		\$err) or die "single-user server failed: $err";
	is(read_stats_file($stat_file)->{header},
		QZWS_HEADER, 'server running alone: saved at its exit');
}

done_testing();
