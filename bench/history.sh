#!/usr/bin/env bash
# What one sample of the history costs: the worker's time per sample and how
# long it holds the module's lock, with the shared table holding 10,000 and
# then 100,000 records, on the optimised patched server.
#
# Usage: bench/history.sh [SAMPLES]   (SAMPLES per size, default 20)
#
# The worker reports each sample at DEBUG1; the server runs with
# log_min_messages = debug1 and a one-second interval, and the figures are
# read from its log: median [min-max] per size.  It runs on a copy of the
# checkout in the cache, as root as the unprivileged user "qzws", as the
# other benchmarks do; the server listens on 127.0.0.1 only.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${1:-}" != --inner ]; then
	"$topdir/scripts/install-deps.sh"
	release=$("$topdir/scripts/build-server.sh" release)
	stage=$(stage_checkout)
	run_staged env QZWS_RELEASE="$release" "$stage/bench/history.sh" --inner "$@"
fi
shift
samples=${1:-20}
[[ $samples =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $samples"

dir=$topdir/build/bench-history
server=$dir/server
copy_server "$QZWS_RELEASE" "$server"
install_module "$topdir/contrib/qz_wait_states" "$server"
install_module "$topdir/bench/qzws_bench" "$server"
export PATH=$server/bin:$PATH
data=$dir/data
rm -rf "$data"
initdb -D "$data" -U postgres --auth=trust --no-instructions >"$dir/initdb.log"
port=$(perl -MIO::Socket::INET -e \
	'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')
cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = ''
shared_preload_libraries = 'qz_wait_states'
qz_wait_states.max = 110000
qz_wait_states.history_interval = 1
qz_wait_states.history_top = 10000
log_min_messages = debug1
autovacuum = off
EOF
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres
log=$dir/server.log
pg_ctl -D "$data" -l "$log" -w start >/dev/null
trap 'pg_ctl -D "$data" -m fast stop >/dev/null 2>&1 || true' EXIT
psql -X -q -c 'CREATE EXTENSION qz_wait_states' -c 'CREATE EXTENSION qzws_bench'

# Fill the table to about n records (keys of distinct query ids), then wait
# for the samples and summarise those of that size.
measure() {
	local target=$1 have need from
	have=$(psql -X -At -c 'SELECT count(*) FROM qz_wait_states_data()')
	need=$((target - have))
	from=$((1000000 + have))
	[ "$need" -gt 0 ] && psql -X -q -c "SELECT qzws_bench_fill($need, $from)" >/dev/null
	have=$(psql -X -At -c 'SELECT count(*) FROM qz_wait_states_data()')
	local lines=0 offset
	offset=$(wc -c <"$log")
	# one sample to settle, then the ones measured; every sample copies the
	# whole table, and its difference is the few keys that waited meanwhile
	while [ "$lines" -lt $((samples + 1)) ]; do
		sleep 1
		lines=$(tail -c +"$((offset + 1))" "$log" | grep -c 'qz_wait_states history: sample of' || true)
	done
	tail -c +"$((offset + 1))" "$log" | grep 'qz_wait_states history: sample of' | tail -n "$samples" |
		perl -ne '
			/sample of (\d+) records in ([\d.]+) ms, the module.s lock held at most ([\d.]+) ms/ or next;
			push @n, $1; push @t, $2; push @l, $3;
			END {
				sub summary { my @v = sort { $a <=> $b } @_; sprintf "%.2f [%.2f-%.2f]", $v[$#v / 2], $v[0], $v[-1] }
				@n = sort { $a <=> $b } @n;
				printf "| %d-%d | %d | %s | %s |\n", $n[0], $n[-1], scalar @t, summary(@t), summary(@l);
			}'
}

echo "qz_wait_states history: time per sample and lock hold, interval 1 s, histograms on"
echo "(release server, $(nproc) cores; $samples samples per size after one to settle)"
echo
echo "| records copied | samples | ms per sample, median [min-max] | longest hold of the lock, ms, median [min-max] |"
echo "|---|---|---|---|"
measure 10000
measure 100000

# Reads of the history while each sample keeps 10,000 keys: the same keys
# wait anew each second, and SQL reads the whole ring (8 MB, about ten such
# samples) again and again; the longest hold of the ring's lock per read.
reads() {
	local offset end
	end=$((SECONDS + 15))
	offset=$(wc -c <"$log")
	while [ $SECONDS -lt $end ]; do
		psql -X -q -c 'SELECT qzws_bench_fill(10000, 1000000)' >/dev/null
		for _ in 1 2 3 4 5; do
			psql -X -q -c 'SELECT count(*) FROM qz_wait_states_history()' >/dev/null
		done
		sleep 0.2
	done
	echo
	echo "| reads | samples per read, median | kept keys, bytes of a 10,000-key sample, median | longest hold of the ring's lock per read, ms, median [min-max] |"
	echo "|---|---|---|---|"
	tail -c +"$((offset + 1))" "$log" | perl -ne '
		if (/sample of \d+ records .* (\d+) kept keys in (\d+) bytes/ && $1 >= 10000) { push @k, $1; push @b, $2 }
		/read of (\d+) samples, the ring.s lock held at most ([\d.]+) ms/ or next;
		next if $1 < 5;
		push @n, $1; push @l, $2;
		END {
			sub median { my @v = sort { $a <=> $b } @_; $v[$#v / 2] }
			my @s = sort { $a <=> $b } @l;
			printf "| %d | %d | %d, %d | %.3f [%.3f-%.3f] |\n", scalar @l, median(@n), median(@k), median(@b),
				median(@l), $s[0], $s[-1];
		}'
}
reads
