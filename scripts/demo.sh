#!/usr/bin/env bash
# The project's main command: build (or reuse) the patched PostgreSQL 18 and
# the module, start a throwaway server on loopback, run a workload that waits
# on locks, WAL and reads, and show what the server waited on, as a table and
# as a bar chart.
set -euo pipefail

usage() {
	cat <<'EOF'
Usage: scripts/demo.sh [options]

Builds (or reuses) the patched PostgreSQL 18 server and qz_wait_states,
starts a throwaway server with the module preloaded (a free port on
127.0.0.1 only), runs pgbench workloads that contend for rows, write WAL and
read from disk, and prints the top wait states, most waited first.  A bar
chart of wait time by event is written to wait-states.svg beside the data
directory, in build/demo of a copy of the checkout in the cache (the demo
prints the path); the checkout itself stays as it was.

Options:
  --seconds N    length of the workload in seconds (default 20)
  --clients N    clients of the main read-write workload (default 16)
  --scale N      pgbench scale factor (default 10)
  --server KIND  release (optimised, the default) or debug (assertions on,
                 the build the tests use)
  --quick        a short run: 5 seconds at scale 2
  --keep         leave the server running and print how to connect to it
  -h, --help     show this help

As root, the server runs as the unprivileged user "qzws" (created if
missing), since PostgreSQL refuses to run as root.
EOF
}

seconds=20 clients=16 scale=10 flavour=release keep=no inner=no
while [ $# -gt 0 ]; do
	case $1 in
	--seconds) seconds=$2; shift ;;
	--clients) clients=$2; shift ;;
	--scale) scale=$2; shift ;;
	--server) flavour=$2; shift ;;
	--quick) seconds=5 scale=2 ;;
	--keep) keep=yes ;;
	--inner) inner=yes ;;
	-h|--help) usage; exit 0 ;;
	*) usage >&2; exit 2 ;;
	esac
	shift
done
case $flavour in release|debug) ;; *) echo "--server must be release or debug" >&2; exit 2 ;; esac
for n in "$seconds" "$clients" "$scale"; do
	[[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
args=(--seconds "$seconds" --clients "$clients" --scale "$scale" --server "$flavour")
[ $keep = yes ] && args+=(--keep)

server_dir=$(cd "$(dirname "$0")/.." && pwd)/build/demo/server
. "$(dirname "$0")/lib.sh"
demo=$topdir/build/demo

# One line that counts the seconds while a step runs, on a terminal; plain
# lines elsewhere.  The step's output goes to a log, shown if it fails.
step() {
	local label=$1 log=$2 pid start rc
	shift 2
	start=$SECONDS
	"$@" >"$log" 2>&1 &
	pid=$!
	if [ -t 2 ]; then
		while kill -0 "$pid" 2>/dev/null; do
			printf '\r  %-60s %4ds' "$label" $((SECONDS - start)) >&2
			sleep 1
		done
	else
		say "  $label"
	fi
	rc=0
	wait "$pid" || rc=$?
	if [ -t 2 ]; then
		printf '\r  %-60s %4ds %s\n' "$label" $((SECONDS - start)) "$([ $rc = 0 ] && echo done || echo FAILED)" >&2
	elif [ $rc != 0 ]; then
		say "  $label: FAILED"
	fi
	if [ $rc != 0 ]; then
		tail -n 30 "$log" >&2
		exit $rc
	fi
}

if [ $inner = no ]; then
	say "qz_wait_states demo"
	deps_log=$(mktemp)
	step "installing build dependencies" "$deps_log" "$topdir/scripts/install-deps.sh"
	rm -f "$deps_log"
	stage=$(stage_checkout)
	build_log=$stage/build/demo-build.log
	step "building the $flavour server (first time: a few minutes)" "$build_log" \
		"$topdir/scripts/build-server.sh" "$flavour"
	prefix=$(tail -n 1 "$build_log")
	[ -f "$prefix/bin/postgres" ] || die "the server build printed no prefix; see $build_log"
	run_staged env QZWS_SERVER="$prefix" QZWS_CALLER="$(id -un)" \
		"$stage/scripts/demo.sh" --inner "${args[@]}"
fi

data=$demo/data
bin=$server_dir/bin
mkdir -p "$demo"

# A previous run's server, if it was kept, is stopped first.
if [ -f "$data/postmaster.pid" ]; then
	"$bin/pg_ctl" -D "$data" -m fast stop >/dev/null 2>&1 || true
fi
rm -rf "$data"

step "installing the module into a copy of the server" "$demo/install.log" install_server_and_module

port=$(perl -MIO::Socket::INET -e \
	'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')
export PGHOST=127.0.0.1 PGPORT=$port PGDATABASE=postgres PGUSER=postgres
export PATH=$bin:$PATH

step "creating a cluster in $data" "$demo/initdb.log" \
	initdb -D "$data" -U postgres --auth=trust --no-instructions
cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = ''
shared_preload_libraries = 'qz_wait_states,pg_stat_statements'
max_connections = $((clients + 40))
# small enough that reads go to the operating system
shared_buffers = 16MB
wal_buffers = 256kB
checkpoint_timeout = 30s
logging_collector = off
EOF
step "starting the server on 127.0.0.1:$port" "$demo/start.log" \
	pg_ctl -D "$data" -l "$demo/server.log" -w start
if [ $keep = no ]; then
	trap 'pg_ctl -D "$data" -m fast stop >/dev/null 2>&1 || true' EXIT
fi

psql -q -X -v ON_ERROR_STOP=1 -c 'CREATE EXTENSION qz_wait_states' -c 'CREATE EXTENSION pg_stat_statements' >/dev/null
step "loading pgbench tables at scale $scale" "$demo/pgbench-init.log" \
	pgbench -i -q -s "$scale"
psql -q -X -c 'SELECT qz_wait_states_reset(), pg_stat_statements_reset()' >/dev/null

# Three workloads at once: the standard read-write transactions, a hot row
# that many sessions update (row lock waits), and random reads of a table
# larger than shared_buffers (reads from the operating system).
cat >"$demo/hot-row.sql" <<'EOF'
UPDATE pgbench_branches SET bbalance = bbalance + 1 WHERE bid = 1;
EOF
workload() {
	pgbench -n -T "$seconds" -c "$clients" -j 4 >"$demo/pgbench-tpcb.log" 2>&1 &
	pgbench -n -T "$seconds" -c 8 -j 2 -f "$demo/hot-row.sql" >"$demo/pgbench-hot.log" 2>&1 &
	pgbench -n -T "$seconds" -c 4 -j 2 -S >"$demo/pgbench-read.log" 2>&1 &
	wait
	# The sessions flushed their waits as they ended; the background
	# processes flush within a second of their waits.
	sleep 2
}
step "running pgbench for $seconds s ($clients + 8 + 4 clients)" "$demo/workload.log" workload
tps=$(sed -n 's/^tps = \([0-9]*\).*/\1/p' "$demo/pgbench-tpcb.log" | head -n 1)

measured=$(psql -X -At -c 'SELECT count(*) FROM qz_wait_states WHERE NOT idle')
[ "$measured" -gt 0 ] || die "the module measured no waits; see $demo/server.log"

say ""
say "Top wait states (idle waits left out), from the view qz_wait_states:"
psql -X -P pager=off -P footer=off <<'EOF'
SELECT w.backend_type, w.wait_event_type || ':' || w.wait_event AS wait_event,
       w.calls, round(w.total_time::numeric, 1) AS total_ms,
       round(w.mean_time::numeric, 3) AS mean_ms,
       round(w.max_time::numeric, 1) AS max_ms,
       round(w.share::numeric, 1) AS "share_%",
       left(regexp_replace(coalesce(s.query, ''), '\s+', ' ', 'g'), 48) AS query
  FROM qz_wait_states w
  LEFT JOIN (SELECT DISTINCT ON (queryid) queryid, query FROM pg_stat_statements) s
         ON s.queryid = w.queryid AND w.queryid <> 0
 WHERE NOT w.idle
 ORDER BY w.total_time DESC
 LIMIT 15;
EOF

# The chart: wait time by event, summed over queries and process kinds.
psql -X -At -F '|' >"$demo/by-event.txt" <<'EOF'
SELECT wait_event_type || ':' || wait_event, round(sum(total_time)::numeric, 1), sum(calls)
  FROM qz_wait_states WHERE NOT idle
 GROUP BY 1 ORDER BY 2 DESC LIMIT 12;
EOF
perl - "$demo/by-event.txt" "$seconds" "${tps:-?}" >"$demo/wait-states.svg" <<'EOF'
use strict;
use warnings;
my ($file, $seconds, $tps) = @ARGV;
open my $in, '<', $file or die "$file: $!";
my @rows = map { chomp; [ split /\|/ ] } grep { /\S/ } <$in>;
my $max = 0;
$max = $_->[1] > $max ? $_->[1] : $max for @rows;
$max ||= 1;
my ($left, $width, $bar_h, $gap, $top) = (230, 420, 22, 8, 60);
my $height = $top + @rows * ($bar_h + $gap) + 30;
my $total_w = $left + $width + 240;
sub esc { my $s = shift; $s =~ s/&/&amp;/g; $s =~ s/</&lt;/g; $s =~ s/>/&gt;/g; $s }
print qq{<svg xmlns="http://www.w3.org/2000/svg" width="$total_w" height="$height" font-family="sans-serif" font-size="13">\n};
print qq{<rect width="100%" height="100%" fill="white"/>\n};
print qq{<text x="10" y="24" font-size="16" font-weight="bold">Wait time by event (non-idle), pgbench $seconds s, $tps tps</text>\n};
print qq{<text x="10" y="44" fill="#555">total milliseconds waited by all processes, from qz_wait_states</text>\n};
my $y = $top;
for my $r (@rows)
{
	my ($event, $ms, $calls) = @$r;
	my $w = $ms / $max * $width;
	$w = 1 if $w < 1;
	my $ty = $y + $bar_h - 6;
	printf qq{<text x="%d" y="%d" text-anchor="end">%s</text>\n}, $left - 8, $ty, esc($event);
	printf qq{<rect x="%d" y="%d" width="%.1f" height="%d" fill="#3b6ea8"/>\n}, $left, $y, $w, $bar_h;
	printf qq{<text x="%.1f" y="%d">%s ms (%s waits)</text>\n}, $left + $w + 6, $ty, $ms, $calls;
	$y += $bar_h + $gap;
}
print "</svg>\n";
EOF

say ""
say "read-write throughput: ${tps:-unknown} tps; server log: $demo/server.log"
say "chart of wait time by event: $demo/wait-states.svg"
if [ $keep = yes ]; then
	as=
	[ "${QZWS_CALLER:-}" != "$(id -un)" ] && as="runuser -u $(id -un) -- "
	say "the server keeps running; connect with:"
	say "  $demo/server/bin/psql -h 127.0.0.1 -p $port -U postgres postgres"
	say "and stop it with:"
	say "  $as$demo/server/bin/pg_ctl -D $demo/data stop"
fi
