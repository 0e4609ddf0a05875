#!/usr/bin/env bash
# The project's benchmarks: what timing every wait costs, side by side with
# the stock server.  Builds what is missing (the optimised patched server and
# the stock one from the same source, the module, the benchmark helper), then
# runs every measurement in one invocation and prints one table.
#
# Usage: bench/run.sh [--quick]
#   --quick  fewer rounds and shorter runs: a few minutes instead of ~35
#
# As root, the servers run as the unprivileged user "qzws" on a copy of the
# checkout, as the tests do.  Results: build/bench/results.txt (the table)
# and build/bench/ (raw figures, callgrind files, server logs).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${1:-}" != --inner ]; then
	"$topdir/scripts/install-deps.sh" valgrind
	release=$("$topdir/scripts/build-server.sh" release)
	stock=$("$topdir/scripts/build-server.sh" stock)
	if [ "$(id -u)" = 0 ]; then
		stage=$(stage_as_test_user)
		exec runuser -u "$test_user" -- env QZWS_RELEASE="$release" \
			QZWS_STOCK="$stock" "$stage/bench/run.sh" --inner "$@"
	fi
	exec env QZWS_RELEASE="$release" QZWS_STOCK="$stock" "$0" --inner "$@"
fi
shift

# Copies of both servers, so that installing into them leaves the cache
# clean; the module is built from a copy of its source for the same reason
# (the tests build it in place against the debug server).
benchdir=$topdir/build/bench
mkdir -p "$benchdir"
install_copy() {
	local from=$1 to=$2
	if [ ! -f "$to/.complete" ] || [ "$(cat "$to/.origin" 2>/dev/null)" != "$from" ]; then
		rm -rf "$to"
		cp -a "$from" "$to"
		echo "$from" >"$to/.origin"
	fi
}
build_module() {
	local src=$1 server=$2 name
	name=$(basename "$src")
	rm -rf "$benchdir/src/$name"
	mkdir -p "$benchdir/src"
	cp -a "$src" "$benchdir/src/$name"
	make -s -C "$benchdir/src/$name" PG_CONFIG="$server/bin/pg_config" install >/dev/null
}
install_copy "$QZWS_RELEASE" "$benchdir/release"
install_copy "$QZWS_STOCK" "$benchdir/stock"
build_module "$topdir/contrib/qz_wait_states" "$benchdir/release"
build_module "$topdir/bench/qzws_bench" "$benchdir/release"
build_module "$topdir/bench/qzws_bench" "$benchdir/stock"

exec perl "$topdir/bench/bench.pl" --dir "$benchdir" \
	--release "$benchdir/release" --stock "$benchdir/stock" "$@"
