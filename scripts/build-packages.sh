#!/usr/bin/env bash
# Build Debian packages of the patched PostgreSQL 18 server and of the
# module, and write an apt repository of them into a folder, for a
# "deb [trusted=yes] file:/FOLDER ./" apt source.
#
# Usage: build-packages.sh [OUTDIR]
#   OUTDIR  where the repository goes (default: under the cache,
#           packages/<hash of the inputs>); its path is printed at the end
#
# Runs on Debian 12 as root (or through sudo); see README.md, "Installing
# from Debian packages".  packaging/build-server-debs.sh and
# packaging/build-module-deb.sh build the packages, each cached by a hash
# of its inputs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

outdir=${1:-}
[ "$(id -u)" = 0 ] || command -v sudo >/dev/null || die "run as root (or with sudo)"

"$topdir/scripts/install-deps.sh" debhelper fakeroot dpkg-dev >&2
serverdebs=$("$topdir/packaging/build-server-debs.sh")
moduledebs=$("$topdir/packaging/build-module-deb.sh" "$serverdebs")

# The repository: the packages a server with the module needs, and a
# Packages index.  postgresql-common's metapackages (postgresql,
# postgresql-client, ...) stay out, so that apt does not move a machine's
# default PostgreSQL from Debian 12's 15 to 18.
skip='^(postgresql|postgresql-client|postgresql-doc|postgresql-contrib|postgresql-all)_'
[ -n "$outdir" ] || outdir=$cachedir/packages/$(basename "$moduledebs" | sed 's/^module-//')
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
rm -f "$outdir"/*.deb "$outdir"/Packages "$outdir"/Packages.gz
for f in "$serverdebs"/*.deb "$moduledebs"/*.deb; do
	basename "$f" | grep -Eq "$skip" || cp "$f" "$outdir/"
done
(cd "$outdir" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null && gzip -9nkf Packages)
say "packages in $outdir:"
for f in "$outdir"/*.deb; do
	printf '  %-36s %-16s %6s kB\n' "$(dpkg-deb -f "$f" Package)" "$(dpkg-deb -f "$f" Version)" \
		"$(($(stat -c %s "$f") / 1024))" >&2
done
echo "$outdir"
