# qzws's own statements (its readings, the texts it fetches, the statement
# that names them) are left out of the tables by query, their JSON and the
# query-time chart, and --own shows them.  Ground truth: the query ids the
# server logs for each statement of the sessions named qzws, beside a
# workload of the test's own.
use strict;
use warnings FATAL => 'all';

use IPC::Run;
use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('own');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'pg_stat_statements,qz_wait_states'
log_min_duration_statement = 0
log_line_prefix = '%a %Q '
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;
CREATE EXTENSION pg_stat_statements;
});
my $qzws = $node->config_data('--bindir') . '/qzws';
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');
my $code = $node->safe_psql('postgres', "SELECT qzws_test_register_event('work')");

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

# Runs of qzws beside the workload, so that its statements wait, count in
# pg_stat_statements and sit in the shared table
for my $i (1 .. 2)
{
	$node->safe_psql('postgres', "SELECT qzws_test_wait($code, 3, 1); SELECT qzws_test_flush(false)");
	my ($rc, $out, $err) = run_qzws('report', '-i', '0.5', '--by', 'query', '--idle', $conn);
	is($rc, 0, "run $i of qzws") or diag $err;
}
$node->safe_psql('postgres', 'SELECT qzws_test_flush(false)');

# The query ids of qzws's statements, as the server logged them
sub own_ids
{
	my %ids;
	for my $line (split /\n/, slurp_file($node->logfile))
	{
		$ids{$1} = 1 if $line =~ /^qzws (-?\d+) LOG:  duration: / && $1 ne '0';
	}
	return \%ids;
}

# The ids of a report's rows, in both tables
sub report_ids
{
	my ($json) = @_;
	my %ids;
	$ids{ $_->{queryid} } = 1 for grep { defined $_->{queryid} } @{ $json->{states} // [] };
	$ids{ $_->{queryid} } = 1 for @{ ref $json->{queries} ? $json->{queries} : [] };
	return \%ids;
}

my ($rc, $out, $err) = run_qzws('report', '--once', '--by', 'query', '--idle', '-n', '0', '--json', $conn);
my $hidden = eval { decode_json($out) } // {};
my ($rc_own, $out_own) = run_qzws('report', '--once', '--by', 'query', '--idle', '-n', '0', '--json',
	'--own', $conn);
my $shown = eval { decode_json($out_own) } // {};
my ($rc_table, $table) = run_qzws('report', '--once', '--by', 'query', '--idle', '-n', '0', $conn);
my $chart = $node->basedir . '/queries.svg';
my ($rc_chart) = run_qzws('report', '--once', '--by', 'query', '--idle', '-n', '0', '--svg', $chart, $conn);
$node->safe_psql('postgres', 'SELECT 1');    # the log holds all of qzws's lines
my $own = own_ids();

ok(keys %$own >= 5, 'the server logged the query ids of qzws\'s statements')
  or diag explain $own;
is($rc + $rc_own + $rc_table + $rc_chart, 0, 'the reports exit 0') or diag $err;

my @leaked = grep { $own->{$_} } keys %{ report_ids($hidden) };
ok(!@leaked && (grep { ($_->{query} // '') =~ /qzws_test_wait/ } @{ $hidden->{states} }),
	'JSON: none of qzws\'s statements, the workload\'s there')
  or diag "leaked @leaked: $out";
my @states = grep { $own->{ $_->{queryid} // 0 } } @{ $shown->{states} };
my @queries = grep { $own->{ $_->{queryid} } } @{ $shown->{queries} };
ok(@states && @queries, '--own: qzws\'s statements in both tables')
  or diag $out_own;

# The table's query ids, in its last column
my @table_ids = $table =~ /\s(-?\d+)\n/g;
@leaked = grep { $own->{$_} } @table_ids;
ok(@table_ids > 2 && !@leaked, 'table: none of qzws\'s statements') or diag $table;

# The chart's labels: the workload's text, none of qzws's
my $svg = slurp_file($chart);
my @texts = map { $_->{query} // () } @queries;
ok($svg =~ /qzws_test_wait/ && !(grep { index($svg, substr($_, 0, 20)) >= 0 } @texts),
	'query-time chart: none of qzws\'s statements') or diag $svg;

# The share of the non-idle wait time is of what is shown
my $sum = 0;
$sum += $_->{share} // 0 for @{ $hidden->{states} };
ok(abs($sum - 100) < 0.01, 'JSON: the shares of what is shown add up to 100 %')
  or diag "sum $sum: $out";

done_testing();
