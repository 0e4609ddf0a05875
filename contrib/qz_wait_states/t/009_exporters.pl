# The monitoring files, run by the real exporters of Debian's packages
# (unpacked by scripts/fetch-exporters.sh; QZWS_EXPORTERS names their
# folder) as a role that is only a member of pg_monitor: the series are
# there, with the values the view shows.
use strict;
use warnings FATAL => 'all';

use File::Basename qw(dirname);
use File::Spec;
use HTTP::Tiny;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $bindir = $ENV{QZWS_EXPORTERS};
plan skip_all => 'QZWS_EXPORTERS does not name the exporters'
  unless $bindir && -x "$bindir/prometheus-postgres-exporter"
  && -x "$bindir/prometheus-sql-exporter";
my $monitoring = File::Spec->rel2abs(dirname(__FILE__) . '/../../../monitoring');

my $node = PostgreSQL::Test::Cluster->new('exporters');
$node->init;
$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'qz_wait_states'
listen_addresses = '127.0.0.1'
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE ROLE prometheus LOGIN IN ROLE pg_monitor;
});
my $code = $node->safe_psql('postgres', q{SELECT qzws_test_register_event('exported')});
$node->safe_psql('postgres',
	qq{SELECT qzws_test_wait($code, 7, 3); SELECT qzws_test_flush(false)});
my ($calls, $seconds) = split /\|/, $node->safe_psql('postgres',
	q{SELECT calls, total_time / 1000 FROM qz_wait_states WHERE wait_event = 'exported'});
is($calls, 7, 'the view shows the waits made');
is( $node->safe_psql(
		'postgres',
		q{SELECT count(*), count(queryid) FROM qz_wait_states WHERE wait_event = 'exported'},
		extra_params => [ '-U', 'prometheus' ]),
	'1|1',
	'the exporters\' role sees the query ids');

my $port = $node->port;
my $dsn = "postgres://prometheus\@127.0.0.1:$port/postgres?sslmode=disable";
my $tmp = PostgreSQL::Test::Utils::tempdir;

# The SQL exporter's file, pointed at this server.
open my $in, '<', "$monitoring/sql_exporter.yml" or die $!;
my $config = do { local $/; <$in> };
close $in;
$config =~ s{postgres://prometheus\@127\.0\.0\.1:5432/postgres\?sslmode=disable}{$dsn}
  or die 'no connection string in sql_exporter.yml';
open my $out, '>', "$tmp/sql_exporter.yml" or die $!;
print $out $config;
close $out;

my $pe_port = PostgreSQL::Test::Cluster::get_free_port();
my $se_port = PostgreSQL::Test::Cluster::get_free_port();
my @exporters = (
	IPC::Run::start(
		[
			"$bindir/prometheus-postgres-exporter",
			'--disable-default-metrics', '--disable-settings-metrics',
			'--no-collector.bgwriter', '--no-collector.database',
			"--extend.query-path=$monitoring/postgres_exporter.yml",
			"--web.listen-address=127.0.0.1:$pe_port"
		],
		'>', "$tmp/postgres_exporter.log", '2>&1',
		init => sub { $ENV{DATA_SOURCE_NAME} = $dsn }),
	IPC::Run::start(
		[
			"$bindir/prometheus-sql-exporter",
			"-config.file=$tmp/sql_exporter.yml",
			"-web.listen-address=127.0.0.1:$se_port"
		],
		'>', "$tmp/sql_exporter.log", '2>&1'));

# Scrape until the series of the event made above is there.
sub scrape
{
	my ($port, $pattern) = @_;
	my $http = HTTP::Tiny->new(timeout => 10);
	for (1 .. 60)
	{
		my $r = $http->get("http://127.0.0.1:$port/metrics");
		my %found;
		if ($r->{success})
		{
			for (split /\n/, $r->{content})
			{
				$found{$1} = $2 if /^($pattern)\{[^}]*wait_event="exported"[^}]*\} (\S+)$/;
			}
			return \%found if keys %found >= 2;
		}
		sleep 1;
	}
	return {};
}

for my $case (
	[ 'postgres exporter', $pe_port, 'qz_wait_states_(?:calls|seconds)' ],
	[ 'SQL exporter', $se_port, 'sql_qz_wait_states_(?:calls|seconds)' ])
{
	my ($name, $port, $pattern) = @$case;
	my $m = scrape($port, $pattern);
	my ($c) = grep { /calls$/ } keys %$m;
	my ($s) = grep { /seconds$/ } keys %$m;
	ok($c && $m->{$c} == $calls, "$name: the count of waits")
	  or diag explain $m;
	ok($s && abs($m->{$s} - $seconds) < 1e-6, "$name: the seconds waited");
}

# The labels: process kind, class and event, idle marking.
my $r = HTTP::Tiny->new(timeout => 10)->get("http://127.0.0.1:$pe_port/metrics");
like($r->{content},
	qr/^qz_wait_states_calls\{backend_type="client backend",idle="false",[^}]*wait_event="exported",wait_event_type="Extension"\}/m,
	'labels of the series');

$_->kill_kill for @exporters;
$node->stop;
done_testing();
