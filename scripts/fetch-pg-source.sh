#!/usr/bin/env bash
# Fetch the newest source package of Debian's testing or unstable suite
# (postgresql-18 unless named) into a directory, through a private apt configuration: its own sources
# list and state folder, with the mirror read from this machine's own apt
# sources.  The machine's apt configuration is left untouched.  apt checks the
# downloaded files against the signed Sources index.
#
# Usage: fetch-pg-source.sh DESTDIR [PACKAGE]
# Prints the path of the upstream tarball (postgresql-18_*.orig.tar.*), or of
# the tarball of a native package (postgresql-common_*.tar.*).
set -euo pipefail

dest=${1:?usage: fetch-pg-source.sh DESTDIR [PACKAGE]}
package=${2:-postgresql-18}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

# The first Debian mirror among the machine's apt sources (deb822 .sources
# files and one-line .list files), skipping the security archive.
find_mirror() {
	local f
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -r "$f" ] || continue
		awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$f"
	done
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -r "$f" ] || continue
		awk '$1 == "deb" || $1 == "deb-src" {
			for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break }
		}' "$f"
	done
}
mirror=$(find_mirror | grep -v -- '-security' | grep '/debian/\?$' | head -n 1 || true)
if [ -z "$mirror" ]; then
	echo "fetch-pg-source: no Debian mirror found in /etc/apt sources; set PG_SOURCE to a PostgreSQL 18 tarball instead" >&2
	exit 1
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || { echo "fetch-pg-source: $keyring missing (package debian-archive-keyring)" >&2; exit 1; }

apt_root="$dest/apt"
mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial" "$apt_root/etc/preferences.d"
cat >"$apt_root/etc/sources.list" <<SRC
deb-src [signed-by=$keyring] $mirror testing main
deb-src [signed-by=$keyring] $mirror unstable main
SRC
touch "$apt_root/status"

apt_opts=(
	-o "Dir::Etc::SourceList=$apt_root/etc/sources.list"
	-o "Dir::Etc::SourceParts=/dev/null"
	-o "Dir::Etc::Preferences=/dev/null"
	-o "Dir::Etc::PreferencesParts=$apt_root/etc/preferences.d"
	-o "Dir::State=$apt_root"
	-o "Dir::State::Lists=$apt_root/lists"
	-o "Dir::State::status=$apt_root/status"
	-o "Dir::Cache=$apt_root/cache"
	-o "APT::Sandbox::User=$(id -un)"
	-o "Debug::NoLocking=1"
	-o "Acquire::Languages=none"
)

apt-get "${apt_opts[@]}" -qq update >&2
cd "$dest"
if ! apt-get "${apt_opts[@]}" -q source --download-only "$package" >&2; then
	# The mirror may lack a package's .dsc while it has the tarballs that
	# the signed index lists: those are enough to unpack the source, once
	# their hashes match the index.
	dsc=$(apt-get "${apt_opts[@]}" -qq --print-uris source "$package" | awk '{ print $2 }' | grep '\.dsc$')
	version=${dsc#"${package}_"}
	version=${version%.dsc}
	apt-cache "${apt_opts[@]}" showsrc "$package" | awk -v v="$version" '
		/^Version:/ { this = ($2 == v) }
		/^[^ ]/ { sums = /^Checksums-Sha256:/; next }
		this && sums && $3 !~ /\.dsc$/ { print $1 "  " $3; n++ }
		END { exit n == 0 }' | sha256sum --quiet -c - >&2 ||
		{ echo "fetch-pg-source: could not fetch $package" >&2; exit 1; }
	echo "fetch-pg-source: $package has no .dsc on the mirror; its tarballs match the signed index" >&2
fi

ls -1 "$dest/${package}"_*.orig.tar.* 2>/dev/null | sort -V | tail -n 1 | grep . ||
	ls -1 "$dest/${package}"_*.tar.* | grep -v '\.debian\.tar\.' | sort -V | tail -n 1
