#!/usr/bin/env bash
# Build (or reuse) a PostgreSQL 18 server and print its installation prefix.
#
# Usage: build-server.sh [debug|release|stock|exec-backend]
#   debug         patched, assertions, debug info, TAP tests, injection points:
#                 what the tests run on
#   release       patched, optimised, no assertions: for benchmarks
#   stock         the same source and flags as release, without the patch
#   exec-backend  debug, with children started by executing the server anew
#
# The source is the newest postgresql-18 source package of Debian's testing
# or unstable suite, or PG_SOURCE (a tarball or an unpacked source folder),
# which pins a release.  The patched flavours apply the series in patches/
# in order; a release other than the one it was tested on
# (patches/tested-release) is built only if the series applies to it.
# Every build is cached under $QZWS_CACHE (default ~/.cache/qz_wait_states,
# /var/cache/qz_wait_states for root), keyed by the source, the patches, the
# flags and this script, so a second run only prints the prefix.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

flavour=${1:-debug}

common_flags=(--without-icu --with-readline --enable-tap-tests --enable-debug)
cppflags=
patched=yes
case $flavour in
debug)
	flags=(--enable-cassert --enable-injection-points)
	;;
exec-backend)
	flags=(--enable-cassert --enable-injection-points)
	cppflags=-DEXEC_BACKEND
	;;
release)
	flags=()
	;;
stock)
	flags=()
	patched=no
	;;
*)
	die "unknown flavour '$flavour' (debug, release, stock, exec-backend)"
	;;
esac
# Contrib and test modules installed beside the server.
modules=(contrib/pg_stat_statements src/test/modules/injection_points)

mkdir -p "$cachedir"

# The source: a tarball or folder given by the user, or Debian's package.
if [ -n "${PG_SOURCE:-}" ]; then
	[ -e "$PG_SOURCE" ] || die "PG_SOURCE=$PG_SOURCE does not exist"
	source_path=$(cd "$(dirname "$PG_SOURCE")" && pwd)/$(basename "$PG_SOURCE")
	if [ -d "$source_path" ]; then
		source_id=$(cd "$source_path" && find . -type f ! -path './.git/*' -printf '%P %s %T@\n' | LC_ALL=C sort | sha256sum | cut -c1-64)
	else
		source_id=$(sha256sum "$source_path" | cut -c1-64)
	fi
else
	srcdir=$cachedir/source
	if ! source_path=$("$topdir/scripts/fetch-pg-source.sh" "$srcdir"); then
		source_path=$(ls -1 "$srcdir"/postgresql-18_*.orig.tar.* 2>/dev/null | sort -V | tail -n 1 || true)
		[ -n "$source_path" ] || die "could not fetch the PostgreSQL 18 source; set PG_SOURCE to a tarball"
		say "could not refresh the source package; using $source_path"
	fi
	source_id=$(sha256sum "$source_path" | cut -c1-64)
fi

key_input=$(
	echo "source $source_id"
	echo "flavour $flavour patched $patched"
	echo "flags ${common_flags[*]} ${flags[*]} cppflags $cppflags"
	echo "modules ${modules[*]}"
	[ $patched = yes ] && cat "${patch_series[@]}" | sha256sum
	sha256sum <"$0"
)
key=$(printf '%s\n' "$key_input" | sha256sum | cut -c1-16)
prefix=$cachedir/install/$flavour-$key

exec 9>"$cachedir/build-$flavour-$key.lock"
flock 9

if [ -f "$prefix/.complete" ]; then
	echo "$prefix"
	exit 0
fi

builddir=$cachedir/build/$flavour-$key
rm -rf "$builddir" "$prefix"
mkdir -p "$builddir"
log=$builddir.log
say "building the $flavour server in $builddir (log: $log)"

unpack_pg_source "$source_path" "$builddir"
cd "$builddir"
[ -x configure ] || die "$source_path holds no PostgreSQL source (no configure)"
grep -q "PACKAGE_VERSION='18\." configure || die "$source_path is not PostgreSQL 18"
if [ $patched = yes ]; then
	if ! (apply_patch_series) >>"$log"; then
		rm -rf "$builddir"
		exit 1
	fi
fi

{
	./configure --prefix="$prefix" "${common_flags[@]}" "${flags[@]}" \
		${cppflags:+CPPFLAGS="$cppflags"} --quiet
	make -s -j"$jobs"
	make -s install
	for m in "${modules[@]}"; do
		make -s -C "$m" -j"$jobs" install
	done
} >"$log" 2>&1 || { tail -n 40 "$log" >&2; die "the $flavour build failed; see $log"; }

echo "$source_path" >"$prefix/.source"
touch "$prefix/.complete"
rm -rf "$builddir"
say "built the $flavour server into $prefix"
echo "$prefix"
