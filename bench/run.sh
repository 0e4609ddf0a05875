#!/usr/bin/env bash
# The project's benchmarks: what timing every wait costs, side by side with
# the stock server.  Builds what is missing (the optimised patched server and
# the stock one from the same source, the module, the benchmark helper), then
# runs every measurement in one invocation and prints one table.
#
# Usage: bench/run.sh [--quick] [--cores LIST] [--slot N] [--only=SECTIONS|all]
#   --quick   fewer pairs and shorter runs
#   --cores   the CPUs to use (default: all this process may use), e.g. 8-14
#   --slot    CPUs per configuration: its server on the first, its client
#             on the others (default 2, or 1 with fewer than 4 CPUs)
#   --only    loop,waits,callgrind (the default), or all, which adds
#             throughput,sql,eviction,memory,holds,agreement
#   --from F  no measurement: the tables again from an earlier run's
#             results.json (an absolute path)
#
# It runs on a copy of the checkout in the cache, as root as the
# unprivileged user "qzws", as the tests do.  Results: build/bench/results.md
# of that copy (the tables, also printed), build/bench/readme-table.md (the
# table of targets that the README's overhead table copies) and build/bench/
# beside them (callgrind files, server logs).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${1:-}" != --inner ]; then
	"$topdir/scripts/install-deps.sh" valgrind
	release=$("$topdir/scripts/build-server.sh" release)
	stock=$("$topdir/scripts/build-server.sh" stock)
	stage=$(stage_checkout)
	run_staged env QZWS_RELEASE="$release" QZWS_STOCK="$stock" \
		"$stage/bench/run.sh" --inner "$@"
fi
shift

# Copies of both servers, so that installing into them leaves the cache
# clean.
benchdir=$topdir/build/bench
copy_server "$QZWS_RELEASE" "$benchdir/release"
copy_server "$QZWS_STOCK" "$benchdir/stock"
install_module "$topdir/contrib/qz_wait_states" "$benchdir/release"
install_module "$topdir/bench/qzws_bench" "$benchdir/release"
install_module "$topdir/bench/qzws_bench" "$benchdir/stock"

# The servers come from PostgreSQL's own test cluster module, installed
# with the server; its data directories and logs go under build/bench.
pgxs=$("$benchdir/release/bin/pg_config" --pgxs)
rm -rf "$benchdir/tmp_check" "$benchdir/log"
export TESTDATADIR=$benchdir/tmp_check TESTLOGDIR=$benchdir/log
exec perl -I "$topdir/bench/lib" -I "$(dirname "$(dirname "$pgxs")")/test/perl" \
	"$topdir/bench/bench.pl" --dir "$benchdir" \
	--release "$benchdir/release" --stock "$benchdir/stock" "$@"
