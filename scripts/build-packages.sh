#!/usr/bin/env bash
# Build Debian packages of the patched PostgreSQL 18 server and of the
# module in clean chroots, check them with lintian, and write an apt
# repository of them into a folder, for a
# "deb [trusted=yes] file:/FOLDER ./" apt source.
#
# Usage: build-packages.sh [OUTDIR]
#   OUTDIR  where the repository goes (default: under the cache,
#           packages/<hash of the inputs>); its path is printed at the end
#
# Runs on Debian 12 as root; see README.md, "Installing from Debian
# packages", and packaging/README.md.  packaging/build-server-debs.sh and
# packaging/build-module-deb.sh build the packages, each cached by a hash
# of its inputs.  The machine gets mmdebstrap (if missing) and nothing
# else: this script fails if any of its packages changed meanwhile.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$topdir/packaging/lib.sh" # installs mmdebstrap if missing

outdir=${1:-}
[ "$(id -u)" = 0 ] || die "run as root: the chroots are made and entered as root"

host_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | LC_ALL=C sort; }
host_before=$(host_packages)

serverdebs=$("$topdir/packaging/build-server-debs.sh")
moduledebs=$("$topdir/packaging/build-module-deb.sh" "$serverdebs")

# The repository: all the builds' files, with the .changes that name
# them; its Packages index leaves out postgresql-common's metapackages
# (postgresql, postgresql-client, ...), so that apt does not move a
# machine's default PostgreSQL from Debian 12's 15 to 18.
skip='postgresql|postgresql-client|postgresql-doc|postgresql-contrib|postgresql-all'
[ -n "$outdir" ] || outdir=$cachedir/packages/$(basename "$moduledebs" | sed 's/^module-//')
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
stamp="$serverdebs $moduledebs"
if [ "$(cat "$outdir/.complete" 2>/dev/null)" != "$stamp" ]; then
	rm -f "$outdir"/.complete "$outdir"/*.deb "$outdir"/*.changes "$outdir"/*.buildinfo \
		"$outdir"/*.dsc "$outdir"/*.tar.* "$outdir"/Packages* "$outdir"/Sources* \
		"$outdir"/Release "$outdir"/lintian.txt
	for d in "$serverdebs" "$moduledebs"; do
		for c in "$d"/*.changes; do
			cp "$c" "$outdir/"
			changes_files "$c" | (cd "$d" && xargs -r cp -t "$outdir")
		done
	done

	# lintian's findings on a .changes are kept beside it in the cache
	# entry (.lintian, and .lintian-rc its exit status): each is checked once
	lint=()
	for d in "$serverdebs" "$moduledebs"; do
		for c in "$d"/*.changes; do
			[ -f "$c.lintian-rc" ] || lint+=("$(basename "$c")")
		done
	done

	# indexes and lintian in a chroot with apt-utils and lintian
	root=$cachedir/chroot/repo-$$
	trap 'rm -rf "$root"' EXIT
	chroot_unpack "$(chroot_tarball buildd apt-utils,lintian)" "$root"
	mkdir "$root/repo"
	cp -l "$outdir"/* "$root/repo/"
	say "indexing the repository${lint:+ and running lintian on ${lint[*]}}"
	lint_list=${lint[*]}
	chroot_script "$root" '
cd /repo
# (its warnings about override files, which a flat repository has none of,
# are kept out of sight unless it fails)
ftp() { apt-ftparchive "$@" 2>/tmp/ftparchive.log || { cat /tmp/ftparchive.log >&2; return 1; }; }
ftp packages . | awk -v skip="^($skip)\$" -v RS= -v ORS="\n\n" \
	"{ split(\$0, l, \"\\n\"); sub(/^Package: /, \"\", l[1]); if (l[1] !~ skip) print }" >Packages
gzip -9nkf Packages
ftp sources . >Sources
gzip -9nkf Sources
ftp -o APT::FTPArchive::Release::Origin=qz_wait_states \
	-o APT::FTPArchive::Release::Label=qz_wait_states \
	-o APT::FTPArchive::Release::Suite=$suite-qzws \
	-o APT::FTPArchive::Release::Codename=$suite-qzws \
	-o "APT::FTPArchive::Release::Description=PostgreSQL 18 with qz_wait_states for Debian 12" \
	release . >Release
# lintian runs as an unprivileged user; --fail-on error: its status says
# whether it found errors
chmod -R a+rX /repo
mkdir -m 777 /lint
for c in $lint_list; do
	rc=0
	runuser -u nobody -- lintian --fail-on error --tag-display-limit 0 -I "$c" >"/lint/$c.lintian" 2>&1 || rc=$?
	echo $rc >"/lint/$c.lintian-rc"
done
' skip suite lint_list || die "indexing the repository failed"
	cp "$root"/repo/Packages* "$root"/repo/Sources* "$root"/repo/Release "$outdir/"
	for d in "$serverdebs" "$moduledebs"; do
		for c in "$d"/*.changes; do
			n=$(basename "$c")
			[ ! -f "$root/lint/$n.lintian-rc" ] || cp "$root/lint/$n.lintian" "$root/lint/$n.lintian-rc" "$d/"
		done
	done
	rm -rf "$root"
	trap - EXIT
	lintian_rc=0
	for d in "$serverdebs" "$moduledebs"; do
		for c in "$d"/*.changes; do
			cat "$c.lintian"
			[ "$(cat "$c.lintian-rc")" = 0 ] || lintian_rc=1
		done
	done >"$outdir/lintian.txt"
	say "lintian: $(awk '{ print $1 }' "$outdir/lintian.txt" | grep -E '^[EWIPX]:$' | sort | uniq -c |
		awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }' || true) (all of it: $outdir/lintian.txt)"
	if [ $lintian_rc != 0 ]; then
		grep '^E:' "$outdir/lintian.txt" >&2 || tail -n 20 "$outdir/lintian.txt" >&2
		die "lintian found errors in the packages"
	fi
	echo "$stamp" >"$outdir/.complete"
fi

say "packages in $outdir:"
for f in "$outdir"/*.deb; do
	printf '  %-36s %-16s %6s kB\n' "$(dpkg-deb -f "$f" Package)" "$(dpkg-deb -f "$f" Version)" \
		"$(($(stat -c %s "$f") / 1024))" >&2
done

host_after=$(host_packages)
if [ "$host_before" != "$host_after" ]; then
	diff <(echo "$host_before") <(echo "$host_after") >&2 || true
	die "this machine's packages changed while the packages were built"
fi
echo "$outdir"
