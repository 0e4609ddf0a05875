# The monitoring files, run by the real exporters of Debian's packages
# (unpacked by scripts/fetch-exporters.sh; QZWS_EXPORTERS names their
# folder) as a role that is only a member of pg_monitor: the series are
# there, with the values the view shows, and the duration histograms with
# the cumulative counts of the histogram view; the module's state.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use HTTP::Tiny;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsExporters;
use Test::More;

my $bindir = $ENV{QZWS_EXPORTERS};
plan skip_all => 'QZWS_EXPORTERS does not name the exporters'
  unless $bindir && -x "$bindir/prometheus-postgres-exporter"
  && -x "$bindir/prometheus-sql-exporter";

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
	qq{SELECT qzws_test_wait($code, 4, 3), qzws_test_busy_wait($code, 3, 100);
	   SELECT qzws_test_flush(false)});
my ($calls, $seconds) = split /\|/, $node->safe_psql('postgres',
	q{SELECT calls, total_time / 1000 FROM qz_wait_states WHERE wait_event = 'exported'});
is($calls, 7, 'the view shows the waits made');

# The histogram's rows, to compare the buckets with: upper bound (ms; none
# for the open last bucket) and count
my @hist_rows = map { [ split /\|/, $_, -1 ] } split /\n/, $node->safe_psql('postgres',
	q{SELECT coalesce(upper_ms::text, ''), calls FROM qz_wait_states_histogram
	   WHERE wait_event = 'exported'});
ok(@hist_rows >= 2, 'the waits made fill at least two buckets');

# Waits of the histogram no longer than le seconds
sub cumulative
{
	my ($le) = @_;
	my $n = 0;
	for (@hist_rows)
	{
		my ($upper, $count) = @$_;
		$n += $count if $le eq '+Inf' || ($upper ne '' && $upper / 1000 <= $le * (1 + 1e-9));
	}
	return $n;
}
is( $node->safe_psql(
		'postgres',
		q{SELECT count(*), count(queryid) FROM qz_wait_states WHERE wait_event = 'exported'},
		extra_params => [ '-U', 'prometheus' ]),
	'1|1',
	'the exporters\' role sees the query ids');

my $port = $node->port;
my $dsn = "postgres://prometheus\@127.0.0.1:$port/postgres?sslmode=disable";
my ($pe_port, $se_port, @exporters) = start_exporters($bindir, $dsn);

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

# Every series of the wait event made above whose name matches, as
# [name, { labels }, value], once the scrape has some of them
sub exported_series
{
	my ($port, $pattern) = @_;
	my $http = HTTP::Tiny->new(timeout => 10);
	for (1 .. 60)
	{
		my $r = $http->get("http://127.0.0.1:$port/metrics");
		my @series;
		if ($r->{success})
		{
			for (split /\n/, $r->{content})
			{
				next unless /^($pattern)\{([^}]*wait_event="exported"[^}]*)\} (\S+)$/;
				my ($name, $labels, $value) = ($1, $2, $3);
				my %l = $labels =~ /(\w+)="([^"]*)"/g;
				push @series, [ $name, \%l, $value ];
			}
			return \@series if grep { $_->[0] =~ /_bucket$/ } @series;
		}
		sleep 1;
	}
	return [];
}

# The histograms: a cumulative bucket for every bound up to +Inf, each equal
# to the waits of the histogram view no longer than it, with _count and
# _sum as the view shows them.
for my $case (
	[ 'postgres exporter', $pe_port, 'qz_wait_states_duration_seconds_(?:bucket|count|sum)' ],
	[ 'SQL exporter', $se_port, 'sql_qz_wait_states_duration_seconds_(?:bucket|count|sum)' ])
{
	my ($name, $port, $pattern) = @$case;
	my $series = exported_series($port, $pattern);
	my @buckets = sort { ($a->[1]{le} eq '+Inf') <=> ($b->[1]{le} eq '+Inf') || $a->[1]{le} <=> $b->[1]{le} }
	  grep { $_->[0] =~ /_bucket$/ } @$series;
	is(scalar(@buckets), 32, "$name: 32 buckets, the last +Inf")
	  or diag explain $series;
	is($buckets[-1][1]{le} // '', '+Inf', "$name: the last bucket is +Inf");
	my @wrong = grep { $_->[2] != cumulative($_->[1]{le}) } @buckets;
	is_deeply(\@wrong, [], "$name: each bucket counts the waits up to its bound");
	my @increasing = grep { $buckets[$_][2] < $buckets[ $_ - 1 ][2] } 1 .. $#buckets;
	is_deeply(\@increasing, [], "$name: the buckets are cumulative");
	my ($count) = grep { $_->[0] =~ /_count$/ } @$series;
	my ($sum) = grep { $_->[0] =~ /_sum$/ } @$series;
	ok($count && $count->[2] == $calls, "$name: _count is the calls");
	ok($sum && abs($sum->[2] - $seconds) < 1e-6, "$name: _sum is the seconds waited");
}

# The module's state: the view's eviction and drop counts, and timing on.
my ($dealloc, $dropped) = split /\|/,
  $node->safe_psql('postgres', 'SELECT dealloc, dropped FROM qz_wait_states_info');
for my $case ([ 'postgres exporter', $pe_port, '' ], [ 'SQL exporter', $se_port, 'sql_' ])
{
	my ($name, $port, $prefix) = @$case;
	my $content = HTTP::Tiny->new(timeout => 10)->get("http://127.0.0.1:$port/metrics")->{content};
	my %info = $content =~ /^${prefix}qz_wait_states_info_(dealloc|dropped|timing_active)(?:\{[^}]*\})? (\S+)$/mg;
	is_deeply(\%info, { dealloc => $dealloc, dropped => $dropped, timing_active => 1 },
		"$name: eviction and drop counts and timing state");
}

# The labels: process kind, class and event, idle marking; the database
# and the role empty while qz_wait_states.track_database_user is off, which
# Prometheus stores as no label: the series of a server without the setting.
my $r = HTTP::Tiny->new(timeout => 10)->get("http://127.0.0.1:$pe_port/metrics");
like($r->{content},
	qr/^qz_wait_states_calls\{backend_type="client backend",database="",idle="false",(?:server="[^"]*",)?user="",wait_event="exported",wait_event_type="Extension"\}/m,
	'labels of the series');
for my $case ([ 'postgres exporter', $pe_port, qr/\b(?:database|user)="[^"]/ ],
	[ 'SQL exporter', $se_port, qr/\b(?:datname|usename)="[^"]/ ])
{
	my ($name, $port, $owner) = @$case;
	my @named = grep { /^\w*qz_wait_states_(?:calls|seconds|duration)/ && /$owner/ }
	  split /\n/, HTTP::Tiny->new(timeout => 10)->get("http://127.0.0.1:$port/metrics")->{content};
	is_deeply(\@named, [], "$name: no database or role in the labels with the setting off");
}

$_->kill_kill for @exporters;
$node->stop;
done_testing();
