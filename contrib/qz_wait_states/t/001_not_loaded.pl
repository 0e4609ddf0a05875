# Loaded any other way than through shared_preload_libraries, the module
# defines no setting and installs no hook; its functions return no rows and
# its reset does nothing, without error.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('not_loaded');
$node->init;
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');

# Ways a session can load the library other than at server start
my @loads = (
	{ name => 'implicitly, by the first call', sql => '' },
	{ name => 'by LOAD', sql => "LOAD 'qz_wait_states';" },
	{
		name => 'by session_preload_libraries',
		sql => '',
		options => '-c session_preload_libraries=qz_wait_states'
	});

# What a session sees after it loaded the library and waited, and after a
# reset: settings, rows of both functions, the holders of the hooks (as
# shmem_request, shmem_startup, wait_start, wait_end, wait_flush), the
# result of a direct call of the flush hook (null when none is installed)
# and the info row (as dealloc, stats_reset, timing_active).
my $probe = q{
SELECT pg_sleep(0.02);
SELECT qz_wait_states_reset();
SELECT (SELECT count(*) FROM pg_settings WHERE name LIKE 'qz_wait_states.%'),
       current_setting('qz_wait_states.max', true) IS NULL,
       (SELECT count(*) FROM qz_wait_states_data()),
       (SELECT count(*) FROM qz_wait_states_backend_data()),
       (SELECT concat_ws(',', shmem_request, shmem_startup, wait_start, wait_end,
                         wait_flush) FROM qzws_test_hooks()),
       coalesce(qzws_test_flush(false)::text, 'null'),
       (SELECT concat_ws(',', coalesce(dealloc::text, 'null'),
                         coalesce(stats_reset::text, 'null'), timing_active)
          FROM qz_wait_states_info());
};

# Each server configuration, with the hooks and flush result expected when
# qz_wait_states left every hook as it was.
my @servers = (
	{
		name => 'nothing preloaded',
		preload => '',
		hooks => 'none,none,none,none,none',
		flush => 'null'
	},
	{
		name => 'only the test module preloaded',
		preload => 'qzws_test',
		hooks => 'qzws_test,qzws_test,qzws_test,qzws_test,qzws_test',
		flush => 'false'
	});

foreach my $server (@servers)
{
	$node->append_conf('postgresql.conf',
		"shared_preload_libraries = '$server->{preload}'");
	$node->restart;

	foreach my $load (@loads)
	{
		my $connstr = $node->connstr('postgres');
		$connstr .= " options='$load->{options}'" if $load->{options};

		my $result = $node->safe_psql(
			'postgres',
			$load->{sql} . $probe,
			connstr => $connstr);
		my $last = (split /\n/, $result)[-1];
		is($last, "0|t|0|0|$server->{hooks}|$server->{flush}|null,null,f",
			"$server->{name}, loaded $load->{name}: no settings, no rows, hooks unchanged, timing inactive"
		);
	}
}

# The test module's own hooks keep working beside the library loaded late.
my $calls = $node->safe_psql(
	'postgres', q{
LOAD 'qz_wait_states';
SELECT pg_sleep(0.02);
SELECT start_calls > 0 AND end_calls > 0 FROM qzws_test_hook_calls();
});
is((split /\n/, $calls)[-1], 't', 'the preloaded hooks are still called');

$node->stop;
done_testing();
