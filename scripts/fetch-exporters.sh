#!/usr/bin/env bash
# Unpack Debian's Prometheus PostgreSQL and SQL exporters and Prometheus
# itself (prometheus, promtool) into the cache, for the tests of the
# monitoring files, and print the folder holding the programs.  Unpacked
# rather than installed: installing the packages would also start them as
# system services.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

dest=$cachedir/exporters
packages=(prometheus-postgres-exporter prometheus-sql-exporter prometheus)
programs=(prometheus-postgres-exporter prometheus-sql-exporter prometheus promtool)
missing=
for p in "${programs[@]}"; do
	[ -x "$dest/usr/bin/$p" ] || missing=yes
done
if [ -n "$missing" ]; then
	work=$(mktemp -d)
	chmod 755 "$work"
	trap 'rm -rf "$work"' EXIT
	(cd "$work" && apt-get download -q "${packages[@]}" >&2) ||
		{ as_root apt-get update -qq && (cd "$work" && apt-get download -q "${packages[@]}" >&2); }
	mkdir -p "$dest"
	for deb in "$work"/*.deb; do
		dpkg-deb -x "$deb" "$dest"
	done
fi
echo "$dest/usr/bin"
