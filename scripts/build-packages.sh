#!/usr/bin/env bash
# Build Debian packages of the patched PostgreSQL 18 server and of the
# module in clean chroots, check them with lintian, and write a signed apt
# repository of them into a folder, for a
# "deb [signed-by=/etc/apt/keyrings/qz_wait_states.gpg] file:/FOLDER ./"
# apt source, with its public key (qz_wait_states.gpg) and an apt pin
# (qz_wait_states.pref) beside it.
#
# Usage: build-packages.sh [--check-world] [OUTDIR]
#   --check-world  run Debian's whole test run of the server in its build
#                  (see build-server-debs.sh)
#   OUTDIR  where the repository goes (default: under the cache,
#           packages/<hash of the inputs>); its path is printed at the end
#
# The repository is signed with the key in the file that QZWS_SIGNING_KEY
# names (a secret key without passphrase, as "gpg --export-secret-keys"
# writes it), or else with a key made at the first build and kept in the
# cache (signing-key/secret.asc).
#
# Runs on Debian 12 as root; see README.md, "Installing from Debian
# packages", and packaging/README.md.  packaging/build-server-debs.sh and
# packaging/build-module-deb.sh build the packages, each cached by a hash
# of its inputs.  The machine gets mmdebstrap (if missing) and nothing
# else: this script fails if any of its packages changed meanwhile.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$topdir/packaging/lib.sh" # installs mmdebstrap if missing

server_opts=()
if [ "${1:-}" = --check-world ]; then
	server_opts=(--check-world)
	shift
fi
outdir=${1:-}
[ "$(id -u)" = 0 ] || die "run as root: the chroots are made and entered as root"

host_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | LC_ALL=C sort; }
host_before=$(host_packages)

serverdebs=$("$topdir/packaging/build-server-debs.sh" ${server_opts[@]+"${server_opts[@]}"})
moduledebs=$("$topdir/packaging/build-module-deb.sh" "$serverdebs")

# The repository: all the builds' files, with the .changes that name
# them; its Packages index leaves out postgresql-common's metapackages
# (postgresql, postgresql-client, ...), so that apt does not move a
# machine's default PostgreSQL from Debian 12's 15 to 18.
skip='postgresql|postgresql-client|postgresql-doc|postgresql-contrib|postgresql-all'
[ -n "$outdir" ] || outdir=$cachedir/packages/$(basename "$moduledebs" | sed 's/^module-//')
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
repo_chroot=$(chroot_tarball buildd apt-utils,lintian,gnupg)
key_file=$(signing_key "$repo_chroot")
stamp="$serverdebs $moduledebs $(sha256sum <"$key_file" | cut -c1-16)"
if [ "$(cat "$outdir/.complete" 2>/dev/null)" != "$stamp" ]; then
	rm -f "$outdir"/.complete "$outdir"/*.deb "$outdir"/*.changes "$outdir"/*.buildinfo \
		"$outdir"/*.dsc "$outdir"/*.tar.* "$outdir"/Packages* "$outdir"/Sources* \
		"$outdir"/Release "$outdir"/InRelease "$outdir"/Release.gpg "$outdir"/qz_wait_states.* \
		"$outdir"/lintian.txt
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

	# indexes, signature and lintian in a chroot with apt-utils, gnupg and
	# lintian
	root=$cachedir/chroot/repo-$$
	trap 'rm -rf "$root"' EXIT
	chroot_unpack "$repo_chroot" "$root"
	mkdir "$root/repo"
	# (a copy: the folder may be on another file system than the cache)
	cp "$outdir"/* "$root/repo/"
	cp "$key_file" "$root/tmp/secret.asc"
	say "indexing and signing the repository${lint:+ and running lintian on ${lint[*]}}"
	lint_list=${lint[*]}
	chroot_script "$root" "$repo_index_script"'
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
	cp "$root"/repo/Packages* "$root"/repo/Sources* "$root"/repo/Release "$root"/repo/InRelease \
		"$root"/repo/Release.gpg "$root"/repo/qz_wait_states.gpg "$outdir/"
	write_pin "$outdir/qz_wait_states.pref"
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

fpr=$(key_fingerprint "$outdir/qz_wait_states.gpg")
say "signed with the key ${fpr:-of $outdir/qz_wait_states.gpg (gpg --show-keys shows its fingerprint)}"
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
