# 5. The SQL side: times taken in the server (clock_timestamp() around each
# EXECUTE) on a server with qz_wait_states.max = 100000, filled through
# waits under chosen query ids, so distinct keys.
package QzwsBench::SqlSide;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

sub run
{
	my ($reps) = @_;
	say "== 5. the SQL side";
	my $node = new_server('sql_100k', 'module', "qz_wait_states.max = 100000\n");
	start_server($node);
	psql($node, 'CREATE EXTENSION qz_wait_states');

	# n more keys, flushed at once; returns the flush's time in ms
	my $next_qid = 1_000_000_000;
	my $fill = sub {
		my ($n) = @_;
		return 0 if $n <= 0;
		my $v = psql($node, "SELECT qzws_bench_fill($n, $next_qid), qzws_bench_flush()");
		$next_qid += $n;
		return (split /\|/, $v)[1];
	};
	my $time_query = sub {
		my ($sql, $n) = @_;
		return split /\n/, psql($node, "SELECT * FROM qzws_bench_time(\$q\$$sql\$q\$, $n)");
	};

	my %r = (reps => $reps);
	# data() and reset at 10,000 records
	$fill->(10_000);
	$r{n10k} = shared_count($node);
	$r{data10k} = [ $time_query->('SELECT count(*) FROM qz_wait_states_data()', $reps) ];
	for (1 .. $reps)
	{
		check_deadline();
		$fill->(10_000 - shared_count($node));
		push @{ $r{reset10k} }, $time_query->('SELECT qz_wait_states_reset()', 1);
	}
	# data() at 100,000 (less a few, so that no stray key of the session
	# sets off an eviction), and the flush that brings the table there
	$fill->(10_000 - shared_count($node));
	$r{n_before_flush} = shared_count($node);
	$r{flush_ms} = $fill->(100_000 - 10 - $r{n_before_flush});
	$r{n100k} = shared_count($node);
	$r{data100k} = [ $time_query->('SELECT count(*) FROM qz_wait_states_data()', $reps) ];
	stop_server($node);
	return \%r;
}

1;
