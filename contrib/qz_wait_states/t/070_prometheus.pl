# The Prometheus rules and the Grafana dashboard of monitoring/, with the
# real Prometheus of Debian's package (unpacked by scripts/fetch-exporters.sh
# beside the exporters; QZWS_EXPORTERS names their folder).  promtool checks
# the files and runs their unit tests; then Prometheus scrapes the PostgreSQL
# exporter of three servers every second and evaluates the rules, their
# windows and delays shortened: one server under pgbench, first without and
# then with lock contention, one whose small table keeps evicting, and one
# that times nothing (the stock server, which lacks the wait-event hooks).
# Every rule and every query of the dashboard is evaluated through the HTTP
# API, and its values are held against the view; the alerts fire where they
# should and nowhere else.  The dashboard's panels are drawn as an SVG from
# the same queries, into tmp_check/dashboard.svg (docs/dashboard.svg is one).
use strict;
use warnings FATAL => 'all';

use File::Basename qw(dirname);
use File::Spec;
use HTTP::Tiny;
use JSON::PP;
use List::Util qw(sum0);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time sleep);

my $bindir = $ENV{QZWS_EXPORTERS};
plan skip_all =>
  'QZWS_EXPORTERS does not name a folder with prometheus, promtool and the PostgreSQL exporter'
  unless $bindir
  && -x "$bindir/prometheus"
  && -x "$bindir/promtool"
  && -x "$bindir/prometheus-postgres-exporter";
my $monitoring = File::Spec->rel2abs(dirname(__FILE__) . '/../../../monitoring');
my $rules_file = "$monitoring/prometheus/qz_wait_states.rules.yml";
my $tmp = PostgreSQL::Test::Utils::tempdir;

sub slurp
{
	my ($path) = @_;
	open my $fh, '<', $path or die "$path: $!";
	local $/;
	return <$fh>;
}

sub spew
{
	my ($path, $text) = @_;
	open my $fh, '>', $path or die "$path: $!";
	print $fh $text;
	close $fh or die "$path: $!";
}

# The files as they are.
for my $case (
	[ 'rules are valid', 'check', 'rules', $rules_file ],
	[ 'example configuration is valid', 'check', 'config', "$monitoring/prometheus/prometheus.yml" ],
	[ 'rules pass their unit tests', 'test', 'rules', "$monitoring/prometheus/qz_wait_states.rules.test.yml" ])
{
	my ($name, @args) = @$case;
	my ($out, $err);
	my $ok = IPC::Run::run([ "$bindir/promtool", @args ], '>', \$out, '2>', \$err);
	ok($ok, "promtool: $name") or diag "$out$err";
}

# Rates over 10 s rather than minutes, and alerts that fire after 3 s of
# their condition: the windows and delays are the only change.
my $window = '10s';
my $rules = slurp($rules_file);
$rules =~ s/\[(?:\d+m)\]/[$window]/g;
$rules =~ s/^(\s+for:) \S+$/$1 3s/mg;
spew("$tmp/rules.yml", $rules);
my @records = $rules =~ /^\s+- record: (\S+)$/mg;
my @alerts = $rules =~ /^\s+- alert: (\S+)$/mg;

# The servers.  The contention server's pgbench tables are made before
# anything is scraped, so that its rates are those of the runs below.
sub server
{
	my ($name, $conf, @params) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name, @params);
	$node->init;
	$node->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'qz_wait_states'
listen_addresses = '127.0.0.1'
$conf});
	$node->start;
	$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE ROLE prometheus LOGIN IN ROLE pg_monitor;
});
	return $node;
}
my $busy = server('contention', '');
$busy->command_ok([ 'pgbench', '-i', '-q', '-s', '1', 'postgres' ], 'pgbench tables');
my $evicting = server('evicting', 'qz_wait_states.max = 100');
$evicting->safe_psql('postgres', 'CREATE EXTENSION qzws_test');
# The server that times nothing: the stock server with the module
# (QZWS_STOCK_SERVER, which scripts/test.sh makes), else one that does not
# preload it, which times nothing either.
my $stock = $ENV{QZWS_STOCK_SERVER};
my $inactive = $stock && -x "$stock/bin/postgres"
  ? server('stock', '', install_path => $stock)
  : server('not_preloaded', "shared_preload_libraries = ''");

# One exporter per server, and Prometheus scraping them.
my @exporters;
my %instance;
for my $case ([ busy => $busy ], [ evicting => $evicting ], [ inactive => $inactive ])
{
	my ($role, $node) = @$case;
	my $port = PostgreSQL::Test::Cluster::get_free_port();
	my $dsn = sprintf 'postgres://prometheus@127.0.0.1:%d/postgres?sslmode=disable', $node->port;
	push @exporters, IPC::Run::start(
		[
			"$bindir/prometheus-postgres-exporter",
			'--disable-default-metrics', '--disable-settings-metrics',
			'--no-collector.bgwriter', '--no-collector.database',
			"--extend.query-path=$monitoring/postgres_exporter.yml",
			"--web.listen-address=127.0.0.1:$port"
		],
		'>', "$tmp/exporter_$role.log", '2>&1',
		init => sub { $ENV{DATA_SOURCE_NAME} = $dsn });
	$instance{$role} = "127.0.0.1:$port";
}
my $targets = join ', ', map { "'$_'" } sort values %instance;
spew("$tmp/prometheus.yml", qq{
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ['$tmp/rules.yml']
scrape_configs:
  - job_name: postgres
    static_configs:
      - targets: [$targets]
});
my $prom_port = PostgreSQL::Test::Cluster::get_free_port();
my $prometheus = IPC::Run::start(
	[
		"$bindir/prometheus", "--config.file=$tmp/prometheus.yml",
		"--storage.tsdb.path=$tmp/tsdb", "--web.listen-address=127.0.0.1:$prom_port",
		'--log.level=warn'
	],
	'>', "$tmp/prometheus.log", '2>&1');
my $api = "http://127.0.0.1:$prom_port/api/v1";
my $http = HTTP::Tiny->new(timeout => 10);
my $json = JSON::PP->new;

# The result of an instant query (at $at, else now), or of a range query
sub promql
{
	my ($expr, $at) = @_;
	my $r = $http->post_form("$api/query", { query => $expr, defined $at ? (time => $at) : () });
	my $body = eval { $json->decode($r->{content}) } // {};
	die "query $expr: $r->{status} " . ($body->{error} // $r->{content})
	  unless ($body->{status} // '') eq 'success';
	return $body->{data}{result};
}

sub promql_range
{
	my ($expr, $from, $to) = @_;
	my $r = $http->post_form("$api/query_range",
		{ query => $expr, start => $from, end => $to, step => 1 });
	my $body = eval { $json->decode($r->{content}) } // {};
	die "query $expr: $r->{status} " . ($body->{error} // $r->{content})
	  unless ($body->{status} // '') eq 'success';
	return $body->{data}{result};
}

# Poll until the query returns a series, for at most $seconds
sub wait_for
{
	my ($expr, $seconds) = @_;
	my $until = time + $seconds;
	while (time < $until)
	{
		my $r = eval { promql($expr) };
		return $r if $r && @$r;
		sleep 0.5;
	}
	return [];
}

is(scalar @{ wait_for('count(up == 1) == 3', 60) }, 1, 'Prometheus scrapes the three exporters')
  or diag slurp("$tmp/prometheus.log");

# The waits' totals of the contention server, in seconds: all, and non-idle
sub view_totals
{
	return split /\|/, $busy->safe_psql('postgres',
		q{SELECT coalesce(sum(total_time), 0) / 1000,
		         coalesce(sum(total_time) FILTER (WHERE NOT idle), 0) / 1000
		    FROM qz_wait_states});
}

# pgbench with a script from the text given, in the background
sub pgbench
{
	my ($node, $name, $script, @args) = @_;
	spew("$tmp/$name.sql", $script);
	return IPC::Run::start(
		[
			'pgbench', '-n', '-h', $node->host, '-p', $node->port,
			'-f', "$tmp/$name.sql", @args, 'postgres'
		],
		'>', "$tmp/pgbench_$name.log", '2>&1');
}

# The small table evicts all the time: a thousand keys of Timeout waits
# that no process makes by itself.
my $churn = pgbench($evicting, 'churn',
	"\\set c random(0, 999)\nSELECT qzws_test_wait(150995944 + :c);\n",
	'-c', '1', '-R', '200', '-T', '120');

# Updates of a row of each client's own: no lock waits.
my $start = time;
my $calm = pgbench($busy, 'calm',
	"UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid = :client_id + 1;\n",
	'-c', '4', '-R', '200', '-T', '15');
$calm->finish;
my $calm_end = time;
is_deeply(
	promql(
		sprintf('max_over_time(ALERTS{alertname="QzWaitStatesLockWaits"}[%ds])',
			int($calm_end - $start) + 1)),
	[],
	'no lock alert, not even pending, without contention');
my $calm_lock_share = promql(
	qq{instance_wait_event_type:qz_wait_states_seconds:ratio_rate1m{instance="$instance{busy}", wait_event_type="Lock"}});
ok(!@$calm_lock_share || $calm_lock_share->[0]{value}[1] < 0.5,
	'lock waits are a small share of the wait time without contention');

# Every client updates one row and holds its lock for 5 ms: the others
# queue for it.  The view's totals are read every half second meanwhile,
# and a checkpoint every two seconds gives the checkpointer writes to wait
# for.
my $contention = pgbench($busy, 'contention',
	"BEGIN;\nUPDATE pgbench_branches SET bbalance = bbalance + 1 WHERE bid = 1;\nSELECT pg_sleep(0.005);\nEND;\n",
	'-c', '8', '-T', '20');
my @totals;
my $contention_end = time + 20;
while (time < $contention_end)
{
	push @totals, [ time, view_totals() ];
	$busy->safe_psql('postgres', 'CHECKPOINT') if @totals % 4 == 0;
	sleep 0.5;
}
$contention->finish;
my $end = time;
ok(@totals > 20, 'the view was read during the contention');

# The moment of the checks: near the end of the contention, with a whole
# window of it before, and the totals read nearest to its two ends
my $at = $totals[-3][0];
my ($t1) = grep { $_->[0] >= $at - 10 } @totals;
my $t2 = $totals[-3];
my $span = $t2->[0] - $t1->[0];
my @view_rate = map { ($t2->[$_] - $t1->[$_]) / $span } 1, 2;
note sprintf 'the view grew by %.3f s/s of waits, %.3f non-idle, over %.1f s',
  @view_rate, $span;

# For the log: how many series, and the range of their values
sub summary
{
	my ($name, $result) = @_;
	my @v = sort { $a <=> $b } grep { /^[-+]?\d/ } map { $_->{value}[1] } @$result;
	return sprintf '%s: %d series', $name, scalar @$result unless @v;
	return sprintf '%s: %d series, %.4g to %.4g', $name, scalar @$result, $v[0], $v[-1];
}

# Every recorded rule: series, all finite; rates not negative, shares and
# percentiles in their ranges, percentiles ordered.
my %value;
for my $record (@records)
{
	my $result = promql($record, $at);
	ok(@$result, "rule $record has series");
	note summary($record, $result);
	my @bad = grep {
		my $v = $_->{value}[1];
		$v !~ /^[-+]?\d/ || $v < 0
		  || ($record =~ /:ratio_/ && $v > 1 + 1e-9)
		  || ($record =~ /_p\d\d_/ && ($v <= 0 || $v > 1100))
	} @$result;
	is_deeply(\@bad, [], "rule $record: plausible values") or diag explain \@bad;
	for (@$result)
	{
		my $m = $_->{metric};
		my $key = join '/', map { $m->{$_} // '' } qw(instance backend_type wait_event_type wait_event idle);
		$value{$record}{$key} = $_->{value}[1];
	}
}
my @disordered;
for my $key (keys %{ $value{'instance_wait_event:qz_wait_states_duration_seconds:p99_rate5m'} })
{
	my @p = map { $value{"instance_wait_event:qz_wait_states_duration_seconds:p${_}_rate5m"}{$key} } 50, 95, 99;
	push @disordered, $key unless defined $p[0] && defined $p[1] && $p[0] <= $p[1] && $p[1] <= $p[2];
}
is_deeply(\@disordered, [], 'p50 <= p95 <= p99 for every event');

# The rates by class add up to what the view's totals grew by.
my %class_rate = (all => 0, nonidle => 0);
while (my ($key, $v) = each %{ $value{'instance_wait_event_type:qz_wait_states_seconds:rate1m'} })
{
	next unless $key =~ m{^\Q$instance{busy}\E/};
	$class_rate{all} += $v;
	$class_rate{nonidle} += $v if $key =~ m{/false$};
}
note sprintf 'the rules give %.3f s/s of waits by class, %.3f non-idle',
  $class_rate{all}, $class_rate{nonidle};
for my $case ([ 'all waits', $class_rate{all}, $view_rate[0] ],
	[ 'non-idle waits', $class_rate{nonidle}, $view_rate[1] ])
{
	my ($name, $rule, $view) = @$case;
	ok($view > 0.5 && abs($rule - $view) <= 0.25 * $view,
		"$name: waits per second by class near the view's growth ($rule, $view)");
}

# Lock waits dominate; the transactionid waits' median is near the view's.
my $lock_share = $value{'instance_wait_event_type:qz_wait_states_seconds:ratio_rate1m'}
  {"$instance{busy}//Lock//false"} // 0;
ok($lock_share > 0.5, "lock waits take most of the non-idle wait time ($lock_share)");
my $p50 = $value{'instance_wait_event:qz_wait_states_duration_seconds:p50_rate5m'}
  {"$instance{busy}//Lock/transactionid/"};
my $view_p50 = $busy->safe_psql('postgres',
	q{SELECT max(p50_time) / 1000 FROM qz_wait_states WHERE wait_event = 'transactionid'});
ok($p50 && $p50 > $view_p50 / 4 && $p50 < $view_p50 * 4,
	"median of the lock waits near the view's ($p50 s, view $view_p50 s)");

# Which alerts fire where.
my %firing;
for (@{ promql('ALERTS{alertstate="firing"}') })
{
	my $m = $_->{metric};
	my ($role) = grep { $instance{$_} eq $m->{instance} } keys %instance;
	push @{ $firing{ $m->{alertname} } }, $role;
}
$_ = join ',', sort @$_ for values %firing;
is_deeply(
	\%firing,
	{
		QzWaitStatesLockWaits => 'busy',
		QzWaitStatesEvicting => 'evicting',
		QzWaitStatesInactive => 'inactive'
	},
	'alerts firing: lock waits under contention, evictions, a module timing nothing'
) or diag explain \%firing;
my %known = map { $_ => 1 } @alerts;
is_deeply([ grep { !$known{$_} } keys %firing ], [], 'only the rules\' alerts');

# The dashboard: importable JSON, its data source a variable, panels under
# rows and within the grid, no two overlapping.
my $dashboard = $json->decode(slurp("$monitoring/grafana/qz_wait_states.json"));
ok($dashboard->{uid} && $dashboard->{title} && $dashboard->{schemaVersion} && !exists $dashboard->{id},
	'dashboard: title, uid, schema version, no id of an instance');
my %vars = map { $_->{name} => $_ } @{ $dashboard->{templating}{list} };
ok($vars{datasource} && $vars{datasource}{type} eq 'datasource' && $vars{datasource}{query} eq 'prometheus',
	'dashboard: the data source is a variable');
my @panels = @{ $dashboard->{panels} };
my (@structure, %ids, @cells);
push @structure, 'the first panel is no row' unless @panels && $panels[0]{type} eq 'row';
for my $p (@panels)
{
	my $g = $p->{gridPos};
	push @structure, "panel $p->{id}: id twice" if $ids{ $p->{id} }++;
	push @structure, "panel $p->{id}: outside the grid"
	  unless $g->{x} >= 0 && $g->{w} > 0 && $g->{x} + $g->{w} <= 24 && $g->{h} > 0;
	for my $x ($g->{x} .. $g->{x} + $g->{w} - 1)
	{
		for my $y ($g->{y} .. $g->{y} + $g->{h} - 1)
		{
			push @structure, "panel $p->{id} overlaps panel $cells[$x][$y]" if defined $cells[$x][$y];
			$cells[$x][$y] = $p->{id};
		}
	}
	next if $p->{type} eq 'row';
	push @structure, "panel $p->{id}: no targets" unless @{ $p->{targets} // [] };
	for my $ds ($p->{datasource}, map { $_->{datasource} } @{ $p->{targets} })
	{
		push @structure, "panel $p->{id}: data source not the variable"
		  unless ($ds->{uid} // '') eq '${datasource}' && ($ds->{type} // '') eq 'prometheus';
	}
	my %refs;
	push @structure, "panel $p->{id}: refId twice" if grep { $refs{ $_->{refId} }++ } @{ $p->{targets} };
}
is_deeply(\@structure, [], 'dashboard: structure');
my @rows = map { $_->{title} } grep { $_->{type} eq 'row' } @panels;
note 'rows: ' . join ', ', @rows;

# Every query of the dashboard, its variables set as Grafana would: all
# servers and events, the time range from the calm run to the check, rates
# over the rules' window.  The variables' own queries count too.
my $range = int($at - $start) . 's';
sub grafana_query
{
	my ($expr, %set) = @_;
	my %v = (instance => '.+', wait_event => '.+', __range => $range, __rate_interval => $window, %set);
	(my $q = $expr) =~ s/\$(\w+)/exists $v{$1} ? $v{$1} : die "unknown variable \$$1 in $expr"/ge;
	return $q;
}
my (@empty, @unreasonable, %panel_result);
for my $var (grep { $_->{type} eq 'query' } values %vars)
{
	my ($metric, $label) = $var->{query}{query} =~ /^label_values\((.+), (\w+)\)$/
	  or die "variable $var->{name}: not label_values(metric, label)";
	push @empty, "variable $var->{name}"
	  unless @{ promql(grafana_query("count by ($label) ($metric)"), $at) };
}
for my $p (grep { $_->{type} ne 'row' } @panels)
{
	for my $t (@{ $p->{targets} })
	{
		my $result = promql(grafana_query($t->{expr}), $at);
		push @empty, "$p->{title} $t->{refId}" unless @$result;
		note summary("panel \"$p->{title}\" $t->{refId}", $result);
		push @unreasonable, map { [ "$p->{title} $t->{refId}", $_ ] } grep { $_->{value}[1] !~ /^\d/ } @$result;
		$panel_result{ $p->{title} }{ $t->{refId} } = $result;
	}
}
is_deeply(\@empty, [], 'dashboard: every query returns series');
is_deeply(\@unreasonable, [], 'dashboard: no negative, infinite or NaN value')
  or diag explain \@unreasonable;

# A few panels against what the servers did
my %timing = map { $_->{metric}{instance} => $_->{value}[1] } @{ $panel_result{Timing}{A} };
is_deeply(\%timing, { $instance{busy} => 1, $instance{evicting} => 1, $instance{inactive} => 0 },
	'dashboard: timing on and off');
my %evictions = map { $_->{metric}{instance} => $_->{value}[1] } @{ $panel_result{'Eviction passes'}{A} };
ok($evictions{ $instance{evicting} } > 0 && $evictions{ $instance{busy} } == 0,
	'dashboard: evictions where the table is small');
my ($top) = sort { $b->{value}[1] <=> $a->{value}[1] } @{ $panel_result{'Top wait events in range'}{A} };
is("$top->{metric}{wait_event_type}:$top->{metric}{wait_event}", 'Lock:transactionid',
	'dashboard: the top event is the row lock');
my ($by_class) = grep { $_->{type} eq "timeseries" && $_->{title} =~ /by class/ } @panels;
my $class_sum = sum0(map { $_->{value}[1] }
	  @{ promql(grafana_query($by_class->{targets}[0]{expr}, instance => $instance{busy}), $at) });
ok(abs($class_sum - $class_rate{nonidle}) < 1e-6, 'dashboard: the class panel stacks up to the non-idle rate');

# The panels drawn from the same queries over the run, the durations'
# of the row lock's waits
my %data = (from => $start, to => $end, vars => { wait_event => 'transactionid' }, panels => {});
for my $p (grep { $_->{type} ne 'row' } @panels)
{
	$data{panels}{ $p->{id} } = [
		map {
			my $q = grafana_query($_->{expr}, %{ $data{vars} });
			$_->{instant} ? promql($q, $at) : promql_range($q, $start, $end)
		} @{ $p->{targets} } ];
}
spew("$tmp/dashboard-data.json", $json->encode(\%data));
my $svg = "$PostgreSQL::Test::Utils::tmp_check/dashboard.svg";
my ($out, $err);
ok( IPC::Run::run(
		[
			'perl', "$monitoring/grafana/render-svg.pl",
			"$monitoring/grafana/qz_wait_states.json", "$tmp/dashboard-data.json"
		],
		'>', $svg, '2>', \$err),
	'the panels drawn as SVG') or diag $err;
my $drawn = -s $svg ? slurp($svg) : '';
my @missing = grep { index($drawn, ">$_<") < 0 }
  map { $_->{title} =~ s/\$wait_event/transactionid/r =~ s/&/&amp;/gr =~ s/</&lt;/gr } @panels;
is_deeply(\@missing, [], 'every panel and row in the drawing');

$churn->kill_kill;
$prometheus->kill_kill;
$_->kill_kill for @exporters;
$_->stop for $busy, $evicting, $inactive;
done_testing();
