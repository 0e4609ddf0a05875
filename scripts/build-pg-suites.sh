#!/usr/bin/env bash
# Build (or reuse) PostgreSQL's own regression and isolation suites for a
# server of build-server.sh, and print the path of the build tree.
#
# Usage: build-pg-suites.sh [debug|release|stock|exec-backend]
#
# The tree is the source that server was built from, patched as it was and
# configured with its prefix and flags, read from its pg_config, so that the
# regression test module (regress.so) matches the server.  Only
# src/test/regress and src/test/isolation are built, with what they pull in
# (src/port, src/common, libpq and the generated headers).  The tree stays
# in the cache, keyed by the server (whose key covers the source, the patch
# and the flags) and this script, so a second run only prints the path.
# Against a running server on PGHOST/PGPORT that preloads the module, with
# compute_query_id = regress (else EXPLAIN VERBOSE prints the query ids that
# the module has the server compute):
#   make -C TREE/src/test/regress installcheck-parallel
#   make -C TREE/src/test/isolation installcheck
# with EXTRA_REGRESS_OPTS=--outputdir=DIR where the tree is not writable.
# The TAP suites start servers of their own: in a writable copy of the tree,
#   TEMP_CONFIG=FILE make -C src/test/recovery installcheck bindir=BIN
# where FILE holds those two settings and BIN is the bin directory of a
# server with the module installed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

flavour=${1:-debug}

prefix=$("$topdir/scripts/build-server.sh" "$flavour")
source_path=$(cat "$prefix/.source")
eval "configure_args=($("$prefix/bin/pg_config" --configure))"

key=$({
	echo "server $(basename "$prefix")"
	sha256sum <"$0"
} | sha256sum | cut -c1-16)
tree=$cachedir/suites/$flavour-$key

mkdir -p "$cachedir/suites"
exec 9>"$cachedir/build-suites-$flavour-$key.lock"
flock 9

if [ -f "$tree/.complete" ]; then
	echo "$tree"
	exit 0
fi

rm -rf "$tree"
mkdir -p "$tree"
log=$tree.log
say "building PostgreSQL's regression and isolation suites in $tree (log: $log)"

{
	unpack_pg_source "$source_path" "$tree"
	cd "$tree"
	# build-server.sh patches every flavour but the stock one.
	if [ "$flavour" != stock ]; then
		apply_patch_series
	fi
	./configure "${configure_args[@]}" --quiet
	make -s -j"$jobs" -C src/test/regress
	make -s -j"$jobs" -C src/test/isolation
	# The suites run as whoever runs the tests, with the tree read-only.
	chmod -R a+rX "$tree"
} >"$log" 2>&1 || { tail -n 40 "$log" >&2; die "the build of the suites failed; see $log"; }

touch "$tree/.complete"
say "built PostgreSQL's suites for the $flavour server in $tree"
echo "$tree"
