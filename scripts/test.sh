#!/usr/bin/env bash
# The project's test command: installs what is missing, builds (or reuses)
# the assert-enabled patched PostgreSQL 18, the stock one and the module, and
# runs the regression, TAP and unit tests against real servers.
#
# Usage: scripts/test.sh [TAP test files...]   e.g. scripts/test.sh t/003_flush.pl
#
# The tests run on a copy of the checkout in the cache, so that the checkout
# stays as it was; initdb refuses to run as root, so as root they run there
# as the unprivileged user "qzws" (created if missing).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" != --inner ]; then
	"$topdir/scripts/install-deps.sh"
	prefix=$("$topdir/scripts/build-server.sh" debug)
	stock=$("$topdir/scripts/build-server.sh" stock)
	exporters=$("$topdir/scripts/fetch-exporters.sh")
	stage=$(stage_checkout)
	run_staged env QZWS_SERVER="$prefix" QZWS_STOCK="$stock" QZWS_EXPORTERS="$exporters" \
		"$stage/scripts/test.sh" --inner "$@"
fi
shift

install_server_and_module

# The module built against the stock server's headers, in a folder of its
# own, and installed into a copy of that server: t/030_stock_server.pl loads
# this one library into the stock and into the patched server.
stock_dir=$topdir/build/stock-server
stock_build=$topdir/build/stock-module
copy_server "$QZWS_STOCK" "$stock_dir"
rm -rf "$stock_build"
mkdir -p "$stock_build"
# -B: make would otherwise take the objects that the patched build left in
# the source folder, which VPATH finds, and link those.
make -s -B -C "$stock_build" -f "$topdir/contrib/qz_wait_states/Makefile" \
	VPATH="$topdir/contrib/qz_wait_states" PG_CONFIG="$stock_dir/bin/pg_config" install >/dev/null
export QZWS_STOCK_SERVER=$stock_dir

cd "$topdir/contrib/qz_wait_states"

status=0
say "== unit tests"
make -s -C test/unit "${make_pg[@]}" run || status=1

say "== regression tests"
if ! make -s installcheck "${make_pg[@]}" TEMP_INSTANCE=1 TAP_TESTS=; then
	status=1
	[ -f regression.diffs ] && cat regression.diffs
fi

say "== TAP tests"
if [ $# -gt 0 ]; then
	make -s installcheck "${make_pg[@]}" REGRESS= PROVE_FLAGS=--timer PROVE_TESTS="$*" || status=1
else
	make -s installcheck "${make_pg[@]}" REGRESS= PROVE_FLAGS=--timer || status=1
fi

# The server's own test module of the hooks (the last patch of the series),
# built with PGXS against the same server; its regression test gets a
# temporary instance, which preloads it.
if [ $# -eq 0 ]; then
	say "== the server's test module of the wait-event hooks"
	twh_tree=$topdir/build/test_wait_event_hooks
	twh=$twh_tree/src/test/modules/test_wait_event_hooks
	rm -rf "$twh_tree"
	mkdir -p "$twh_tree"
	awk '/^diff --git /{ keep = index($3, "a/src/test/modules/test_wait_event_hooks/") == 1 }
		/^-- $/{ keep = 0 } keep' "${patch_series[@]}" |
		(cd "$twh_tree" && patch -p1 --batch --quiet)
	make -s -C "$twh" USE_PGXS=1 "${make_pg[@]}" install >/dev/null
	if ! make -s -C "$twh" USE_PGXS=1 "${make_pg[@]}" installcheck \
		NO_INSTALLCHECK= EXTRA_REGRESS_OPTS=--temp-instance=./tmp_check; then
		status=1
		[ -f "$twh/regression.diffs" ] && cat "$twh/regression.diffs"
	fi
fi
exit $status
