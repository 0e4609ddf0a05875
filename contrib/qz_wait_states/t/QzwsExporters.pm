# The real exporters of Debian's packages (QZWS_EXPORTERS names their
# folder), started for tests on the project's monitoring files against one
# server: the PostgreSQL exporter and the SQL exporter, each on a free port
# of 127.0.0.1, their output in a temporary folder.

package QzwsExporters;

use strict;
use warnings FATAL => 'all';

use Exporter 'import';
use File::Basename qw(dirname);
use File::Spec;
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;

our @EXPORT = qw(start_exporters);

# Start both exporters of the folder bindir, connecting with dsn; returns
# the PostgreSQL exporter's port, the SQL exporter's and their handles
# (to end with kill_kill).
sub start_exporters
{
	my ($bindir, $dsn) = @_;
	my $monitoring = File::Spec->rel2abs(dirname(__FILE__) . '/../../../monitoring');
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
	return ($pe_port, $se_port, @exporters);
}

1;
