# One library for both servers.  Built against a stock PostgreSQL 18's
# headers, the module loads into a stock server, which lacks the wait-event
# hooks: the server starts, the module warns once, times nothing, and its
# SQL objects work.  Loaded into a patched server, the same library times
# waits, and the statistics it saved survive a run of the stock server.
# QZWS_STOCK_SERVER names a copy of the stock server with the module built
# against it installed (scripts/test.sh makes it).
use strict;
use warnings FATAL => 'all';

use File::Basename qw(dirname);
use File::Copy qw(copy);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $stock = $ENV{QZWS_STOCK_SERVER};
plan skip_all =>
  'QZWS_STOCK_SERVER does not name a stock server with the module installed'
  unless $stock && -x "$stock/bin/pg_config";

sub pg_config
{
	my ($bin, $what) = @_;
	my ($out) = run_command([ $bin, $what ]);
	chomp $out;
	return $out;
}

my $stock_lib = pg_config("$stock/bin/pg_config", '--pkglibdir');
plan skip_all => "the module is not installed into $stock"
  unless -f "$stock_lib/qz_wait_states.so";

# The tests' patched server, and a copy of it given the stock-built library.
my $patched = dirname(pg_config('pg_config', '--bindir'));
my $patched_lib = pg_config('pg_config', '--pkglibdir');
my $mixed = PostgreSQL::Test::Utils::tempdir . '/patched';
system_or_bail('cp', '-a', $patched, $mixed);
my $mixed_lib = pg_config("$mixed/bin/pg_config", '--pkglibdir');
copy("$stock_lib/qz_wait_states.so", "$mixed_lib/qz_wait_states.so")
  or die "could not copy the library: $!";

# Neither build links to the hooks: the patched header's inline wait
# reporting would, and such a library does not load into a stock server.
for my $case ([ 'stock', $stock_lib ], [ 'patched', $patched_lib ])
{
	my ($name, $dir) = @$case;
	my ($symbols) =
	  run_command([ 'nm', '-D', '--undefined-only', "$dir/qz_wait_states.so" ]);
	ok($symbols =~ /\bshmem_startup_hook\b/ && $symbols !~ /pgstat_wait_/,
		"built against the $name headers: no reference to the wait-event hooks"
	) or diag $symbols;
}

my $warning = qr/WARNING:  wait timing of qz_wait_states is off\n.*DETAIL:  The server lacks the wait-event hooks pgstat_wait_start_hook, pgstat_wait_end_hook and pgstat_wait_flush_hook\./;

# What a session sees after waiting: the setting, pending and shared rows,
# the view's rows, and the info row.
my $probe = q{
SELECT pg_sleep(0.05);
SELECT pg_stat_force_next_flush();
SELECT current_setting('qz_wait_states.max'),
       (SELECT count(*) FROM qz_wait_states_backend_data()),
       (SELECT count(*) FROM qz_wait_states_data()),
       (SELECT count(*) FROM qz_wait_states),
       (SELECT concat_ws(',', dealloc, stats_reset IS NOT NULL, timing_active)
          FROM qz_wait_states_info);
};

sub last_line { return (split /\n/, $_[0])[-1]; }

# The stock server.
my $node = PostgreSQL::Test::Cluster->new('stock', install_path => $stock);
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
for (1 .. 3)
{
	is(last_line($node->safe_psql('postgres', $probe)),
		'10000|0|0|0|0,t,f',
		"stock server, session $_: setting defined, no rows, timing inactive");
}
is($node->safe_psql('postgres',
		q{SELECT qz_wait_states_reset(); SELECT count(*) FROM qz_wait_states_data()}),
	"\n0", 'stock server: the reset works');
my $log = slurp_file($node->logfile);
my @warnings = $log =~ /WARNING:  wait timing of qz_wait_states is off/g;
is(scalar @warnings, 1, 'stock server: one warning, at start');
like($log, $warning, 'stock server: the warning says why');
$node->stop;

# The patched server, with the library built against the stock headers.
my $pnode = PostgreSQL::Test::Cluster->new('patched', install_path => $mixed);
$pnode->init;
$pnode->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$pnode->start;
$pnode->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
is( last_line(
		$pnode->safe_psql(
			'postgres', q{
BEGIN;
SELECT pg_sleep(0.1);
SELECT calls >= 1 AND total_time >= 100
  FROM qz_wait_states_backend_data() WHERE wait_event = 'PgSleep';
COMMIT;
SELECT pg_stat_force_next_flush();
SELECT backend_type, calls >= 1 AND total_time >= 100,
       (SELECT timing_active FROM qz_wait_states_info)
  FROM qz_wait_states_data() WHERE wait_event = 'PgSleep';
})),
	'client backend|t|t',
	'patched server, stock-built library: waits are timed');
ok(!$pnode->log_contains('wait timing of qz_wait_states is off'),
	'patched server: no warning');

# A clean stop saves the statistics; the same data directory started by the
# stock server keeps showing them, timed no further.
$pnode->stop;
$pnode->backup_fs_cold('stopped');
my $snode = PostgreSQL::Test::Cluster->new('stock_after_patched',
	install_path => $stock);
$snode->init_from_backup($pnode, 'stopped');
$snode->start;
is( $snode->safe_psql(
		'postgres', q{
SELECT backend_type, calls >= 1 AND total_time >= 100,
       (SELECT timing_active FROM qz_wait_states_info)
  FROM qz_wait_states WHERE wait_event = 'PgSleep'}),
	'client backend|t|f',
	'stock server after the patched one: the saved statistics, timing inactive'
);
like(slurp_file($snode->logfile), $warning, 'stock server after the patched one: the warning');

# The stock server saves them again at its clean stop, for the patched
# server that follows.
$snode->stop;
$snode->backup_fs_cold('stopped');
my $pnode2 = PostgreSQL::Test::Cluster->new('patched_after_stock',
	install_path => $mixed);
$pnode2->init_from_backup($snode, 'stopped');
$pnode2->start;
is( $pnode2->safe_psql(
		'postgres', q{
SELECT backend_type, calls >= 1 AND total_time >= 100,
       (SELECT timing_active FROM qz_wait_states_info)
  FROM qz_wait_states WHERE wait_event = 'PgSleep'}),
	'client backend|t|t',
	'patched server after the stock one: the statistics of the first, timing active'
);
$pnode2->stop;

done_testing();
