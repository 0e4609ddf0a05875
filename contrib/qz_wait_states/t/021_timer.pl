
# qz_wait_states.timer: the clock that times the waits.  "system" (the
# default) is the server's timer; "tsc" the CPU's time-stamp counter where
# it is invariant and the kernel's clock source, else the server's timer
# with one WARNING; "auto" the counter where it can be used, silently the
# server's timer elsewhere.  The info view names the clock in use, and the
# durations the counter gives agree with the lengths of pg_sleep.  When the
# kernel gives the counter up, the module falls back to the server's timer.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Config;

# Whether the counter can time waits here, by the kernel's own account.
sub slurp_or_empty
{
	my ($path) = @_;
	open(my $fh, '<', $path) or return '';
	local $/;
	my $content = <$fh>;
	close($fh);
	return $content;
}
my ($flags) = slurp_or_empty('/proc/cpuinfo') =~ /^flags\s*:(.*)$/m;
$flags //= '';
my $source = slurp_or_empty(
	'/sys/devices/system/clocksource/clocksource0/current_clocksource');
my $tsc_usable =
	   $Config::Config{archname} =~ /^(x86_64|i[3-6]86)/
	&& $flags =~ /\bconstant_tsc\b/
	&& $flags =~ /\bnonstop_tsc\b/
	&& $source eq "tsc\n";
my $node = PostgreSQL::Test::Cluster->new('timer');
# A server that starts its children by executing itself anew cannot hand
# them the counter's rate.
my $exec_backend = $node->config_data('--cppflags') =~ /-DEXEC_BACKEND\b/;
$tsc_usable &&= !$exec_backend;
note "the time-stamp counter is " . ($tsc_usable ? '' : 'not ') . 'usable';

$node->init;
$node->append_conf(
	'postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
compute_query_id = on
qz_wait_states.timer = 'system'
});
$node->adjust_conf('postgresql.conf', 'qz_wait_states.timer', undef);

# Start with a timer setting (or the configuration as it is); return what the log gained and the info row.
sub start_with
{
	my ($value) = @_;
	if (defined $value)
	{
		$node->adjust_conf('postgresql.conf', 'qz_wait_states.timer', undef);
		$node->append_conf('postgresql.conf', "qz_wait_states.timer = $value");
	}
	my $offset = -s $node->logfile;
	$node->start;
	$node->safe_psql('postgres',
		'CREATE EXTENSION IF NOT EXISTS qz_wait_states');
	my $log = slurp_file($node->logfile, $offset);
	my $info = $node->safe_psql('postgres',
		q{SELECT current_setting('qz_wait_states.timer') || ' ' || timer
		    FROM qz_wait_states_info});
	return ($log, $info);
}

my $counter_line = qr/LOG:  qz_wait_states times waits with the CPU's time-stamp counter\n.*DETAIL:  The counter runs at [0-9.]+ MHz, measured against the system clock over [0-9.]+ ms to within [0-9.]+ ppm\./;
my $system_line = qr/qz_wait_states times waits with the system clock/;

# The default, and each value: the setting, the clock in use, the log.
my ($log, $info) = start_with(undef);
is($info, 'system system', 'default: the server\'s timer');
unlike($log, qr/qz_wait_states times waits/, 'default: nothing logged');
$node->stop;

($log, $info) = start_with("'system'");
is($info, 'system system', 'system: the server\'s timer');
unlike($log, qr/qz_wait_states times waits/, 'system: nothing logged');
$node->stop;

($log, $info) = start_with("'tsc'");
if ($tsc_usable)
{
	is($info, 'tsc tsc', 'tsc: the counter where it can be used');
	like($log, $counter_line, 'tsc: the rate and its error are logged');
	unlike($log, qr/WARNING:.*qz_wait_states/, 'tsc: no warning');
}
else
{
	is($info, 'tsc system', 'tsc: the server\'s timer where the counter cannot be used');
	like($log, qr/WARNING:  $system_line\n.*DETAIL:  .+\n.*HINT:  Set qz_wait_states.timer to "system" or "auto"/,
		'tsc: one warning saying why');
}
my @lines = $log =~ /(qz_wait_states times waits)/g;
is(scalar @lines, 1, 'tsc: said once, by the postmaster');
$node->stop;

($log, $info) = start_with("'auto'");
if ($tsc_usable)
{
	is($info, 'auto tsc', 'auto: the counter where it can be used');
	like($log, $counter_line, 'auto: the rate and its error are logged');
}
else
{
	is($info, 'auto system', 'auto: the server\'s timer elsewhere');
	unlike($log, qr/WARNING:.*$system_line/, 'auto: no warning');
}
$node->stop;

# A value that is none of them is refused with the choices, as for any
# setting of a library loaded at start, and the default stays.
$node->adjust_conf('postgresql.conf', 'qz_wait_states.timer', undef);
$node->append_conf('postgresql.conf', "qz_wait_states.timer = 'rdtsc'");
($log, $info) = start_with(undef);
like(
	$log,
	qr/WARNING:  invalid value for parameter "qz_wait_states.timer": "rdtsc"\n.*HINT:  Available values: system, tsc, auto\./,
	'an unknown clock: the message names the choices');
is($info, 'system system', 'an unknown clock: the server\'s timer');
$node->stop;

# The clock is chosen at start: a reload does not change it.
($log, $info) = start_with("'tsc'");
my $in_use = $info;
$node->adjust_conf('postgresql.conf', 'qz_wait_states.timer', "'system'");
my $offset = -s $node->logfile;
$node->reload;
$node->poll_query_until('postgres',
	q{SELECT count(*) > 0 FROM pg_file_settings
	   WHERE name = 'qz_wait_states.timer' AND setting = 'system'})
  or die 'the reload was not read';
is( $node->safe_psql(
		'postgres',
		q{SELECT current_setting('qz_wait_states.timer') || ' ' || timer
		    FROM qz_wait_states_info}),
	$in_use,
	'a reload keeps the clock');
ok( $node->wait_for_log(
		qr/parameter "qz_wait_states.timer" cannot be changed without restarting the server/,
		$offset),
	'a reload says a restart is needed');
$node->adjust_conf('postgresql.conf', 'qz_wait_states.timer', "'tsc'");
$node->reload;

# Durations with the clock in use agree with what the server's clock saw:
# each pg_sleep's waits add up to its length, less at most a millisecond
# per wait (pg_sleep waits in whole milliseconds and spins out the rest),
# and to no more than the time from before the sleep to after it, as
# clock_timestamp measures it in the same process.  A rate off by a part
# in a thousand fails one bound or the other at the longer lengths.
$node->safe_psql(
	'postgres', q{
CREATE FUNCTION timed_sleep(s float8) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    t0 timestamptz := clock_timestamp();
BEGIN
    PERFORM pg_sleep(s);
    RETURN extract(epoch FROM clock_timestamp() - t0) * 1000;
END $$;
});
foreach my $seconds (0.002, 0.02, 0.25, 1.1)
{
	my $n = 3;
	$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
	my $wall = $node->safe_psql('postgres',
		"SELECT sum(timed_sleep($seconds)) FROM generate_series(1, $n)");
	my $waits;
	$node->poll_query_until(
		'postgres', q{
SELECT count(*) = 1 FROM qz_wait_states_data()
 WHERE wait_event = 'PgSleep' AND backend_type = 'client backend'})
	  or die 'the sleeps were not published';
	$waits = $node->safe_psql(
		'postgres', q{
SELECT calls || ' ' || total_time || ' ' || min_time || ' ' || max_time
  FROM qz_wait_states_data()
 WHERE wait_event = 'PgSleep' AND backend_type = 'client backend'});
	my ($calls, $total, $min, $max) = split / /, $waits;
	my $asked = $n * $seconds * 1000;
	note "$n x pg_sleep($seconds): $calls waits, $total ms; "
	  . "clock_timestamp $wall ms; timer $in_use";
	cmp_ok($calls, '>=', $n, "pg_sleep($seconds): every sleep waits");
	cmp_ok($total, '>=', $asked * (1 - 1e-4) - $calls * 1.0,
		"pg_sleep($seconds): the waits last the sleeps' length");
	cmp_ok($total, '<=', $wall * (1 + 1e-3) + 0.05,
		"pg_sleep($seconds): and no longer than the server's clock saw");
	cmp_ok($min, '>=', 0, "pg_sleep($seconds): no wait lasts less than nothing");
}

# The kernel gives the counter up, as its watchdog does when the CPUs'
# counters drift apart (played through an injection point): within about
# a minute the module notices, says so once, and every process times with
# the server's timer from its next flush on.
SKIP:
{
	skip 'the counter is not in use', 4 unless $in_use eq 'tsc tsc';
	$node->safe_psql('postgres', 'CREATE EXTENSION qzws_test');
	skip 'the server has no injection points', 4
	  unless $node->safe_psql('postgres',
		"SELECT qzws_test_fake_clocksource('hpet')") eq 't';
	my $offset = -s $node->logfile;
	ok( $node->wait_for_log(
			qr/LOG:  qz_wait_states times waits with the system clock from now on\n.*DETAIL:  The kernel's clock source changed from tsc to hpet\./,
			$offset),
		'the change of clock source is logged');
	is( $node->safe_psql(
			'postgres', 'SELECT timer FROM qz_wait_states_info'),
		'system', 'the info view names the clock in use now');
	$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
	my $wall = $node->safe_psql('postgres', 'SELECT timed_sleep(0.25)');
	$node->poll_query_until(
		'postgres', q{
SELECT count(*) = 1 FROM qz_wait_states_data()
 WHERE wait_event = 'PgSleep' AND backend_type = 'client backend'})
	  or die 'the sleep was not published';
	my $total = $node->safe_psql(
		'postgres', q{
SELECT total_time FROM qz_wait_states_data()
 WHERE wait_event = 'PgSleep' AND backend_type = 'client backend'});
	ok($total >= 249 && $total <= $wall * (1 + 1e-3) + 0.05,
		"after the change, a sleep lasts its length ($total ms)");
	my $said = () = slurp_file($node->logfile, $offset) =~
	  /times waits with the system clock from now on/g;
	is($said, 1, 'the change is logged once');
}

$node->stop;
done_testing();
