#!/usr/bin/env bash
# Instructions per wait in the module's hooks, exactly: a server of an
# installation with the module and bench/qzws_bench under callgrind, one
# backend running qzws_bench_waits(1000) and one qzws_bench_waits(101000)
# (the difference is 100,000 waits without the backends' start and exit),
# for 1 key and for 1,000 keys cycled; bench/hook_cost.pl divides.  Run as
# the user that owns the data directory (not root).
#
# Usage: bench/callgrind_loop.sh INSTALLATION DIR [SETTING...]
#   e.g. bench/callgrind_loop.sh build/bench/release /tmp/loop "qz_wait_states.timer = tsc"
set -euo pipefail
inst=$1 dir=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"
mkdir -p "$dir"
"$inst/bin/initdb" -D "$dir/data" -A trust >/dev/null
port=$((55000 + RANDOM % 1000))
{
	echo "port = $port"
	echo "unix_socket_directories = '$dir'"
	echo "listen_addresses = ''"
	echo "shared_preload_libraries = 'qz_wait_states'"
	echo "autovacuum = off"
	printf '%s\n' "$@"
} >>"$dir/data/postgresql.conf"
valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$dir/callgrind.out.%p" \
	"$inst/bin/postgres" -D "$dir/data" >"$dir/log" 2>&1 &
for _ in $(seq 1 120); do
	"$inst/bin/pg_isready" -q -h "$dir" -p "$port" && break
	sleep 1
done
psql=("$inst/bin/psql" -X -At -h "$dir" -p "$port" -d postgres)
"${psql[@]}" -c 'CREATE EXTENSION IF NOT EXISTS qzws_bench' >/dev/null
pids=()
for run in "1000, 1" "101000, 1" "1000, 1000" "101000, 1000"; do
	pids+=("$("${psql[@]}" -c "SELECT pg_backend_pid() FROM qzws_bench_waits($run)")")
done
"$inst/bin/pg_ctl" -D "$dir/data" -w stop -m fast >/dev/null
for _ in $(seq 1 60); do
	[ -s "$dir/callgrind.out.${pids[3]}" ] && break
	sleep 1
done
grep -h 'qz_wait_states' "$dir/log" | grep -v '^==' || true
echo "1 key:      $("$here/hook_cost.pl" "$dir/callgrind.out.${pids[0]}" 1000 "$dir/callgrind.out.${pids[1]}" 101000 | tr '\n' ' ')"
echo "1000 keys:  $("$here/hook_cost.pl" "$dir/callgrind.out.${pids[2]}" 1000 "$dir/callgrind.out.${pids[3]}" 101000 | tr '\n' ' ')"
