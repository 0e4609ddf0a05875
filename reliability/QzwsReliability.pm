# Helpers of the reliability suite: nodes with the module preloaded,
# pgbench in the background, waiting for processes to end, reading the
# server log for trouble, and the table of what was tried and what held.

package QzwsReliability;

use strict;
use warnings FATAL => 'all';

use Exporter 'import';
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep time);

# The module's own test helper for its files, whose CRC-32C ties the
# histogram file to its statistics file
use File::Basename qw(dirname);
use lib dirname(__FILE__) . '/../contrib/qz_wait_states/t';
use QzwsStatsFile qw(crc32c);

our @EXPORT = qw(
  long_form by_form new_node record check start_pgbench finish_pgbench
  running stop_pgbench wait_pids_gone log_trouble row_consistent
  ipc_code exec_backend crc32c ms_bucket write_files
);

# The suite runs in a short form (CI) or a long one, chosen by run.sh.
sub long_form { return ($ENV{QZWS_REL_FORM} // 'short') eq 'long'; }
sub by_form { my ($short, $long) = @_; return long_form() ? $long : $short; }

# Is the server built to start its children by executing itself anew?
sub exec_backend { return `pg_config --cppflags` =~ /-DEXEC_BACKEND\b/; }

# A node with qz_wait_states preloaded and room for many sessions.
sub new_node
{
	my ($name, %opts) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init(%{ $opts{init} // {} });
	$node->append_conf(
		'postgresql.conf', qq(
shared_preload_libraries = 'qz_wait_states'
max_connections = 150
log_min_messages = warning
log_checkpoints = off
log_statement = none
) . ($opts{conf} // ''));
	return $node;
}

# One row of the table that run.sh prints: what was tried, its figures, and
# whether it held.  The row also becomes a test, so a failure fails the run.
sub record
{
	my ($area, $what, $figures, $held) = @_;
	ok($held, "$area: $what ($figures)");
	my $file = $ENV{QZWS_REL_RESULTS} or return $held;
	open my $fh, '>>', $file or die "could not open $file: $!";
	printf $fh "%s\t%s\t%s\t%s\t%s\n", $ENV{QZWS_REL_FLAVOUR} // 'debug',
	  $area, $what, $figures, $held ? 'held' : 'FAILED';
	close $fh;
	return $held;
}

# Like ok(), for a condition that is a part of a row of the table.
sub check
{
	my ($cond, $name) = @_;
	ok($cond, $name);
	return $cond ? 1 : 0;
}

# Start pgbench in the background on a script, or on a built-in one when
# the script is undef; returns a handle for running(), finish_pgbench() and
# stop_pgbench().
sub start_pgbench
{
	my ($node, $script, @args) = @_;
	if (defined $script)
	{
		my $file = "$PostgreSQL::Test::Utils::tmp_check/pgbench_"
		  . $node->name . '_' . int(rand(1e9)) . '.sql';
		PostgreSQL::Test::Utils::append_to_file($file, $script);
		unshift @args, '-f', $file;
	}
	my %p = (out => '', err => '');
	$p{h} = IPC::Run::start(
		[ 'pgbench', '-n', @args, $node->connstr('postgres') ],
		'>', \$p{out}, '2>', \$p{err});
	return \%p;
}

sub running
{
	my ($p) = @_;
	$p->{h}->pump_nb if $p->{h}->pumpable;
	return $p->{h}->pumpable;
}

# Wait for pgbench to end; returns true if it exited 0 with no failed
# transaction.
sub finish_pgbench
{
	my ($p) = @_;
	$p->{h}->finish;
	my $ok = $p->{h}->result == 0 && $p->{out} !~ /failed transactions: [1-9]/;
	diag("pgbench failed:\n$p->{out}\n$p->{err}") unless $ok;
	return $ok;
}

sub stop_pgbench
{
	my ($p) = @_;
	$p->{h}->kill_kill(grace => 5);
}

# Wait until none of the given processes exists (they flush at exit), for
# at most the given seconds; returns true if they all ended.
sub wait_pids_gone
{
	my ($pids, $seconds) = @_;
	my $deadline = time() + $seconds;
	while (time() < $deadline)
	{
		return 1 unless grep { kill(0, $_) } @$pids;
		usleep(50_000);
	}
	return 0;
}

# Lines of the server log from the given offset that show an assertion, a
# crash or an error; those matching an expected pattern are left out.
sub log_trouble
{
	my ($node, $offset, $expected) = @_;
	my $log = PostgreSQL::Test::Utils::slurp_file($node->logfile, $offset);
	my @bad = grep {
		/TRAP:|PANIC:|ERROR:|FATAL:|WARNING:|terminated by signal|exited with exit code/
		  && !/background worker "logical replication launcher" \(PID \d+\) exited with exit code 1/
		  && !(defined $expected && /$expected/)
	} split /\n/, $log;
	return @bad;
}

# SQL: a row of qz_wait_states_data() whose figures agree with each other.
# The mean is compared with a margin, since summing n equal doubles and
# dividing by n may miss the value by an ulp.
sub row_consistent
{
	return q{(calls >= 1
		AND min_time >= 0
		AND min_time <= total_time / calls * (1 + 1e-9) + 1e-12
		AND total_time / calls <= max_time * (1 + 1e-9) + 1e-12)};
}

# A wait event code of class IPC with an id the server does not name:
# keys of its own that no real wait produces, stable across restarts.
sub ipc_code { my ($i) = @_; return 0x08000000 + 0xF000 + $i; }

# The histogram bucket of a duration in ms as a record holds it, as the
# module works it out (-1 for no duration a wait can have): bucket 0 below
# 1 us, i for [2^(i-1), 2^i) us, 31 for all longer ones.
sub ms_bucket
{
	my ($ms) = @_;
	my $ns = $ms * 1e6;
	return -1 unless $ns >= 0;
	return 31 if $ns >= 9e15;
	my $x = 2 * int(int($ns + 0.5) / 1000) + 1;
	my $b = 0;
	$b++ while $b < 31 && 2**($b + 1) <= $x;
	return $b;
}

# Put a statistics file and its histogram file in place for the next start:
# the bytes of each, the histogram file removed where its bytes are undef.
sub write_files
{
	my ($file, $bytes, $hist_file, $hist) = @_;
	for ([ $file, $bytes ], [ $hist_file, $hist ])
	{
		my ($path, $content) = @$_;
		unlink $path;
		next unless defined $content;
		open my $fh, '>:raw', $path or die "could not write $path: $!";
		print $fh $content;
		close $fh or die "could not write $path: $!";
	}
	return;
}

1;
