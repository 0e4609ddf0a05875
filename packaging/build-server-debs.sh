#!/usr/bin/env bash
# Build (or reuse) Debian packages of the patched PostgreSQL 18 server and
# print the folder that holds them.
#
#   - postgresql-common, postgresql-client-common and postgresql-common-dev
#     from Debian's newest postgresql-common source, unchanged: Debian 12's
#     are too old for postgresql-18's packaging (it needs
#     postgresql-common-dev, and postgresql-common 275 or later);
#   - postgresql-18's packages from Debian's newest source package, with
#     every patches/*.patch, in lexical order, appended to its
#     debian/patches series and the version suffix +qzws1; built with the
#     profiles nocheck (Debian 12 cannot meet the test dependencies), nodoc
#     and pkg.postgresql.nollvm (no JIT, which would make
#     postgresql-server-dev-18 depend on clang and LLVM).
# The result is cached under $QZWS_CACHE/debs, keyed by both source
# packages, the patches, the profiles and this script.  Building installs
# the build dependencies and, for the time of the build,
# postgresql-common-dev 293 with the postgresql-common it needs; those are
# put back afterwards.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

version_suffix=+qzws1
profiles=nocheck,nodoc,pkg.postgresql.nollvm

srcdir=$cachedir/source
"$topdir/scripts/fetch-pg-source.sh" "$srcdir" >/dev/null
pg_dsc=$(ls -1 "$srcdir"/postgresql-18_*.dsc | sort -V | tail -n 1)
common_tarball=$("$topdir/scripts/fetch-pg-source.sh" "$srcdir" postgresql-common)

mapfile -t patch_files < <(LC_ALL=C ls -1 "$topdir"/patches/*.patch)
[ ${#patch_files[@]} -gt 0 ] || die "no patches in $topdir/patches"

key=$(
	{
		sha256sum <"$common_tarball"
		sha256sum <"$pg_dsc" # which holds the hashes of its tarballs
		for p in "${patch_files[@]}"; do basename "$p"; sha256sum <"$p"; done
		echo "$profiles $version_suffix"
		sha256sum <"$0"
	} | sha256sum | cut -c1-16
)
debs=$cachedir/debs/server-$key
begin_cached_build "$debs" "the server packages"

guard_machine_packages postgresql-common postgresql-client-common postgresql-common-dev
guard_installs

export DEBIAN_FRONTEND=noninteractive
export DEB_BUILD_PROFILES=${profiles//,/ }
export DEB_BUILD_OPTIONS="nocheck nodoc noautodbgsym parallel=$jobs"
build() {
	apt_get build-dep "${apt_install_opts[@]}" -P "$profiles" "$1"
	(cd "$1" && dpkg-buildpackage -b -us -uc --jobs-force="$jobs") >>"$log" 2>&1 ||
		{ tail -n 60 "$log" >&2; die "building in $1 failed; see $log"; }
}

# postgresql-common: a native package, unpacked from its tarball, as the
# mirror may lack its .dsc (fetch-pg-source.sh checked the tarball against
# the signed index)
common=$work/postgresql-common
mkdir "$common"
tar -xf "$common_tarball" -C "$common" --strip-components=1
build "$common"
apt_get install "${apt_install_opts[@]}" "$work"/postgresql-common_*.deb \
	"$work"/postgresql-client-common_*.deb "$work"/postgresql-common-dev_*.deb

# postgresql-18 with the hook patches after Debian's own
pg=$work/postgresql-18
dpkg-source -x "$pg_dsc" "$pg" >>"$log" 2>&1
version=$(dpkg-parsechangelog -l "$pg/debian/changelog" -S Version)
for p in "${patch_files[@]}"; do
	name=qzws-$(basename "$p")
	if head -n 1 "$p" | grep -q '^From [0-9a-f]\{40\} '; then
		# from git format-patch: its From and Subject header is DEP-3's
		cp "$p" "$pg/debian/patches/$name"
	else
		{
			echo "Description: $(head -n 1 "$p")"
			echo "Origin: vendor, qz_wait_states patches/$(basename "$p")"
			echo "Forwarded: not-needed"
			echo
			cat "$p"
		} >"$pg/debian/patches/$name"
	fi
	echo "$name" >>"$pg/debian/patches/series"
done
{
	echo "postgresql-18 ($version$version_suffix) unstable; urgency=medium"
	echo
	for p in "${patch_files[@]}"; do
		echo "  * Add the qz_wait_states patch $(basename "$p")."
	done
	echo "  * Built with the profiles ${profiles//,/, }."
	echo
	# the date of the source's own entry, so that a rebuild is the same
	echo " -- qz_wait_states <dev@qz.invalid>  $(dpkg-parsechangelog -l "$pg/debian/changelog" -S Date)"
	echo
	cat "$pg/debian/changelog"
} >"$pg/debian/changelog.new"
mv "$pg/debian/changelog.new" "$pg/debian/changelog"
(cd "$pg" && dpkg-source --before-build .) >>"$log" 2>&1 ||
	{ tail -n 20 "$log" >&2; die "the patches do not apply to $(basename "$pg_dsc")"; }
build "$pg"

mkdir "$debs.new"
mv "$work"/*.deb "$debs.new/"
touch "$debs.new/.complete"
mv "$debs.new" "$debs"
say "built the server packages in $((SECONDS - start)) s"
echo "$debs"
