#!/usr/bin/env bash
# The project's main command: build (or reuse) the patched PostgreSQL 18, the
# module and its report program qzws, start a throwaway server on loopback,
# run a workload that waits on locks, WAL and reads, and show through qzws
# what the server waited on, as a table and as charts.
set -euo pipefail

usage() {
	cat <<'EOF'
Usage: scripts/demo.sh [options]

Builds (or reuses) the patched PostgreSQL 18 server and qz_wait_states,
starts a throwaway server with the module preloaded (a free port on
127.0.0.1 only), runs pgbench workloads that contend for rows, write WAL and
read from disk, and prints the top wait states of a window of the workload,
most waited first, and each query's time split into its waits, through the
report program qzws.  A bar chart of wait time by event is written to
wait-states.svg, the distributions of the wait times (where the server keeps
histograms) to wait-histogram.svg, each query's time split into its waits to
query-time.svg, and the run's wait time per second by class, from the
server's history sampled every second, to wait-timeline.svg, beside the data
directory in build/demo of a copy of the checkout in the cache (the demo
prints the paths); the checkout itself stays as it was.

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
# a sample of the history every second, for the timeline of the run
qz_wait_states.history_interval = 1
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
}

# While the workload runs, qzws reports a window of it: from a second after
# the start to a second before the end, the sessions at full speed.
window=$((seconds > 3 ? seconds - 2 : 1))
say "  running pgbench for $seconds s ($clients + 8 + 4 clients)"
run_start=$(psql -X -At -c 'SELECT now()')
workload &
load=$!
sleep 1
say ""
say "Top wait states of $window s of the workload (idle waits left out), by qzws report --by query,"
say "then each query's time split into its waits by class and the rest:"
say ""
qzws report --interval "$window" --by query --limit 15 || { wait "$load"; exit 1; }
wait "$load"
tps=$(sed -n 's/^tps = \([0-9]*\).*/\1/p' "$demo/pgbench-tpcb.log" | head -n 1)

measured=$(psql -X -At -c 'SELECT count(*) FROM qz_wait_states WHERE NOT idle')
[ "$measured" -gt 0 ] || die "the module measured no waits; see $demo/server.log"

# The charts cover the whole run: the sessions merged their last waits as
# they ended, the background processes within a second of theirs.
sleep 2
charts=(--svg "$demo/wait-states.svg")
histograms=$(psql -X -At -c "SELECT to_regclass('qz_wait_states_histogram') IS NOT NULL")
[ "$histograms" = t ] && charts+=(--histogram-svg "$demo/wait-histogram.svg")
qzws report --once --limit 12 "${charts[@]}" \
	--title "Wait time by event (non-idle), pgbench $seconds s, ${tps:-?} tps" >/dev/null
# the history's samples since the start of the run, as a time series
qzws report --since "$run_start" --timeline-svg "$demo/wait-timeline.svg" \
	--title "Wait time by class (non-idle), per second of the history, pgbench $seconds s" >/dev/null
qzws report --once --by query --limit 8 --svg "$demo/query-time.svg" \
	--title "Where each query's time goes, pgbench $seconds s, ${tps:-?} tps" >/dev/null
say ""
say "read-write throughput: ${tps:-unknown} tps; server log: $demo/server.log"
say "chart of the run's wait time by event (qzws report --once --svg): $demo/wait-states.svg"
[ "$histograms" = t ] &&
	say "chart of its distributions of wait times (--histogram-svg): $demo/wait-histogram.svg"
say "chart of its wait time per second by class, from the history (--timeline-svg): $demo/wait-timeline.svg"
say "chart of each query's time split into its waits (--by query --svg): $demo/query-time.svg"
if [ $keep = yes ]; then
	as=
	[ "${QZWS_CALLER:-}" != "$(id -un)" ] && as="runuser -u $(id -un) -- "
	say "the server keeps running; connect with:"
	say "  $demo/server/bin/psql -h 127.0.0.1 -p $port -U postgres postgres"
	say "watch its waits with:"
	say "  $demo/server/bin/qzws top -h 127.0.0.1 -p $port -U postgres"
	say "and stop it with:"
	say "  $as$demo/server/bin/pg_ctl -D $demo/data stop"
fi
