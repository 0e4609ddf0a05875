#!/usr/bin/env bash
# Unpack Debian's Prometheus PostgreSQL and SQL exporters into the cache,
# for the tests of the monitoring files, and print the folder holding the
# two programs.  Unpacked rather than installed: installing the packages
# would also start them as system services.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

dest=$cachedir/exporters
if [ ! -x "$dest/usr/bin/prometheus-postgres-exporter" ] || [ ! -x "$dest/usr/bin/prometheus-sql-exporter" ]; then
	work=$(mktemp -d)
	chmod 755 "$work"
	trap 'rm -rf "$work"' EXIT
	(cd "$work" && apt-get download -q prometheus-postgres-exporter prometheus-sql-exporter >&2) ||
		{ as_root apt-get update -qq && (cd "$work" && apt-get download -q prometheus-postgres-exporter prometheus-sql-exporter >&2); }
	mkdir -p "$dest"
	for deb in "$work"/*.deb; do
		dpkg-deb -x "$deb" "$dest"
	done
fi
echo "$dest/usr/bin"
