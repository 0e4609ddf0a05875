# The other start-up model: on a server built with EXEC_BACKEND, every child
# is the server executed anew, so it loads the module again, runs _PG_init
# and the startup hook, and must attach to the shared structure and table
# that the postmaster made, with the postmaster's settings.  The statistics
# file is read once, by the postmaster: a child never loads or removes it.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;

plan skip_all => 'the server is not built with EXEC_BACKEND' unless exec_backend();

my $node = new_node('exec', conf => "qz_wait_states.max = 500\n");
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test');
# Timeout/RecoveryApplyDelay: no process of a primary waits on it, and,
# unlike a custom event, its record is carried across a restart
my $code = 0x09000003;

# Every session is a child executed anew: it sees the setting, and its
# waits reach the one shared table.
my $sessions = 8;
my @pids;
my $max_seen = 1;
for (1 .. $sessions)
{
	my ($pid, $max) = split /\|/, $node->safe_psql('postgres',
		"SELECT pg_backend_pid(), current_setting('qz_wait_states.max'), qzws_test_wait($code, 1000)");
	push @pids, $pid;
	$max_seen &&= $max == 500;
}
my $gone = wait_pids_gone(\@pids, 60);
my $counted = $node->safe_psql('postgres',
	"SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data() WHERE wait_event = 'RecoveryApplyDelay'");
record('exec-backend', "$sessions children executed anew: setting inherited, waits in one table",
	"qz_wait_states.max 500 in each: " . ($max_seen ? 'yes' : 'no')
	  . ", @{[ $sessions * 1000 ]} waits made, $counted counted",
	$max_seen && $gone && $counted == $sessions * 1000);

# Background processes, also executed anew, flush into the same table.
my @types = ('background writer', 'checkpointer', 'walwriter', 'client backend');
my %seen;
for (1 .. 60)
{
	$node->safe_psql('postgres', 'CHECKPOINT');
	%seen = map { $_ => 1 } split /\n/, $node->safe_psql('postgres',
		'SELECT DISTINCT backend_type FROM qz_wait_states_data()');
	last unless grep { !$seen{$_} } @types;
	sleep 1;
}
my @missing = grep { !$seen{$_} } @types;
record('exec-backend', 'background processes attach and flush into the same table',
	'seen: ' . join(', ', sort keys %seen) . '; missing: ' . (join(', ', @missing) || 'none'),
	!@missing);

# The file is read once, by the postmaster.  A file put back while the
# server runs, with other figures, is neither loaded nor removed by the
# children started afterwards.
my $file = $node->data_dir . '/pg_stat/qz_wait_states.stat';
my $row = q{SELECT calls, total_time, min_time, max_time, first_seen, max_time_at
			  FROM qz_wait_states_data() WHERE wait_event = 'RecoveryApplyDelay'};
$node->stop;
my $saved = slurp_file($file);
$node->start;
my $loaded = $node->safe_psql('postgres', $row);
my $removed = !-e $file;

my $altered = $saved;
my $n = unpack('x8 l', $altered);
my $patched = 0;
for my $i (0 .. $n - 1)
{
	my $off = 12 + 72 * $i;
	next unless unpack('q', substr($altered, $off + 16, 8)) == $sessions * 1000;
	substr($altered, $off + 16, 8) = pack('q', 1);
	$patched++;
}
open my $fh, '>:raw', $file or die "could not write $file: $!";
print $fh $altered;
close $fh;
my @later;
for (1 .. 5)
{
	push @later, $node->safe_psql('postgres', $row);
}
my $still_there = -e $file;
unlink $file;
record('exec-backend', 'statistics file read once by the postmaster, never by a child',
	"loaded and removed at start: " . ($removed ? 'yes' : 'no')
	  . ", file put back read by 5 new children: "
	  . (grep({ $_ ne $loaded } @later) ? 'yes' : 'no'),
	$loaded =~ /^@{[ $sessions * 1000 ]}\|/ && $removed && $patched == 1
	  && !grep({ $_ ne $loaded } @later) && $still_there);

# With the database and role in the key: children executed anew take the
# postmaster's setting, and each counts its waits under its database.
$node->stop;
$node->append_conf('postgresql.conf', 'qz_wait_states.track_database_user = on');
$node->start;
$node->safe_psql('postgres', 'CREATE DATABASE rel_db2');
$node->safe_psql('postgres', 'SELECT qz_wait_states_reset()');
for my $db (qw(postgres rel_db2))
{
	$node->safe_psql($db, join(";\n", ('SELECT pg_sleep(0.001)') x 20));
}
my $per_db = $node->poll_query_until('postgres', q{
SELECT string_agg(d.datname || ':' || s.calls, ',' ORDER BY d.datname)
  FROM qz_wait_states_data() s JOIN pg_database d ON d.oid = s.dbid
 WHERE s.wait_event = 'PgSleep'}, 'postgres:20,rel_db2:20');
record('exec-backend', 'children executed anew keep the waits of each database apart',
	'20 waits in each of 2 databases, counted per database: ' . ($per_db ? 'yes' : 'no'), $per_db);

my @trouble = log_trouble($node, 0);
record('exec-backend', 'server log free of assertions, crashes and errors',
	scalar(@trouble) . ' bad lines', !@trouble);
diag(join("\n", @trouble)) if @trouble;

$node->stop;
done_testing();
