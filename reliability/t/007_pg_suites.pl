# PostgreSQL's own regression and isolation suites, with the module
# preloaded: hundreds of ways of using the server that no scenario here
# imitates, each of whose waits passes through the module.  They must pass
# as they do without it; compute_query_id = regress keeps the query ids that
# the module asks for out of EXPLAIN's output, as for pg_stat_statements.
# Only in the long form; run.sh builds the suites (scripts/build-pg-suites.sh)
# and names their trees in QZWS_PG_SUITES.

use strict;
use warnings FATAL => 'all';
use FindBin;
use lib "$FindBin::RealBin/..";
use IPC::Run;
use PostgreSQL::Test::Utils;
use QzwsReliability;
use Test::More;
use Time::HiRes qw(time);

plan skip_all => "PostgreSQL's own suites run in the long form only" unless long_form();

# The tree configured as this server was: the same prefix and flags.
my $configure = `pg_config --configure`;
chomp $configure;
my $tree;
for my $candidate (split /:/, $ENV{QZWS_PG_SUITES} // '')
{
	my $header = "$candidate/src/include/pg_config.h";
	next unless -f $header;
	my ($args) = slurp_file($header) =~ /^#define CONFIGURE_ARGS "(.*)"$/m;
	$tree = $candidate if defined $args && $args eq $configure;
}
plan skip_all => 'no build of the suites for this server (scripts/build-pg-suites.sh)'
  unless defined $tree;

my $node = new_node('suites', conf => q(
compute_query_id = regress
max_prepared_transactions = 2
));
$node->start;

# Run one suite from the read-only tree, its results in our own folder.
sub run_suite
{
	my ($name, $dir, $target) = @_;
	my $outdir = "$PostgreSQL::Test::Utils::tmp_check/pg_suites/$name";
	mkdir "$PostgreSQL::Test::Utils::tmp_check/pg_suites";
	mkdir $outdir;
	local %ENV = %ENV;
	delete @ENV{qw(MAKEFLAGS MAKELEVEL MFLAGS MAKEOVERRIDES PGDATABASE PGUSER PGSERVICE)};
	$ENV{PGHOST} = $node->host;
	$ENV{PGPORT} = $node->port;
	my $t0 = time();
	my $out = '';
	IPC::Run::run([ 'make', '-s', '-C', "$tree/$dir", $target,
			"EXTRA_REGRESS_OPTS=--outputdir=$outdir" ],
		'>&', \$out);
	my $passed = $? == 0;
	my $secs = time() - $t0;
	my @lines = grep { /^\s*(?:not )?ok \d+/ } split /\n/, $out;
	my @failed = map { /^\s*not ok \d+\s+[-+]\s+(\S+)/ ? $1 : () } @lines;
	$passed &&= @lines > 0 && !@failed;
	unless ($passed)
	{
		# The differences, or all that was printed if there are none.
		my $diffs = "$outdir/regression.diffs";
		diag(-s $diffs ? slurp_file($diffs) : $out);
	}
	record('pg suites', "$name: make $target, module preloaded",
		sprintf('%d tests, %d failed%s, %.0f s', scalar(@lines), scalar(@failed),
			@failed ? " (@failed)" : '', $secs),
		$passed);
}

run_suite('regress', 'src/test/regress', 'installcheck-parallel');
run_suite('isolation', 'src/test/isolation', 'installcheck');

# Their waits reached the shared table: lock waits of the isolation tests'
# blocked sessions, sleeps, and rows of the parallel workers (background
# workers to the module), all consistent.
$node->safe_psql('postgres', 'CREATE EXTENSION qz_wait_states');
my $consistent = row_consistent();
my ($rows, $bad, $queries, $lock, $sleep, $parallel, $evictions) = split /\|/,
  $node->safe_psql('postgres', qq{
	SELECT count(*), count(*) FILTER (WHERE NOT $consistent),
		   count(DISTINCT queryid),
		   coalesce(sum(calls) FILTER (WHERE wait_event_type = 'Lock'
									  AND backend_type = 'client backend'), 0),
		   coalesce(sum(calls) FILTER (WHERE wait_event = 'PgSleep'), 0),
		   count(*) FILTER (WHERE backend_type = 'background worker'),
		   (SELECT dealloc FROM qz_wait_states_info)
	  FROM qz_wait_states_data()});
record('pg suites', "afterwards: the suites' waits in the shared table, every row consistent",
	"$rows rows, $queries query ids, $bad inconsistent; client lock waits $lock, "
	  . "sleeps $sleep, background worker rows $parallel; $evictions eviction passes",
	$rows > 0 && !$bad && $lock > 0 && $sleep > 0 && $parallel > 0);

# The suites raise errors and end sessions on purpose: only assertions,
# panics and crashes count here.
my @trouble = grep { /TRAP:|PANIC:|terminated by signal/ }
  split /\n/, slurp_file($node->logfile);
record('pg suites', 'server log free of assertions, panics and crashes',
	scalar(@trouble) . ' bad lines', !@trouble);
diag(join("\n", @trouble)) if @trouble;

$node->stop;
done_testing();
