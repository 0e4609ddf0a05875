#!/usr/bin/env bash
# Copy the table of targets of the last bench/run.sh into the README's
# overhead section, between its two marker comments, so that the README's
# figures are exactly those of a run, with the run's command and date.
#
# Usage: bench/update-readme.sh [READMETABLE]
#   READMETABLE  default: build/bench/readme-table.md of the checkout's
#                staged copy, where bench/run.sh writes it
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

table=${1:-$cachedir/stage/$(printf '%s' "$topdir" | sha256sum | cut -c1-12)/build/bench/readme-table.md}
[ -s "$table" ] || die "no table at $table: run bench/run.sh first"
readme=$topdir/README.md
begin='<!-- the table of targets of bench/run.sh, written by bench/update-readme.sh -->'
end='<!-- end of the table of targets -->'
grep -qxF "$begin" "$readme" && grep -qxF "$end" "$readme" ||
	die "the README has lost its marker comments around the table"
tmp=$(mktemp)
awk -v begin="$begin" -v end="$end" -v table="$table" '
	$0 == begin { print; print ""; while ((getline line < table) > 0) print line; print ""; skip = 1; next }
	$0 == end { skip = 0 }
	!skip' "$readme" >"$tmp"
cat "$tmp" >"$readme"
rm -f "$tmp"
say "README.md: the table of targets from $table"
