#!/usr/bin/env bash
# Build (or reuse) Debian packages of the patched PostgreSQL 18 server and
# print the folder that holds them (.deb, .changes, .buildinfo, .dsc and the
# source's files).
#
#   - postgresql-common, postgresql-client-common and postgresql-common-dev
#     from Debian's newest postgresql-common source, with its documentation:
#     Debian 12's 248 is too old for postgresql-18's packaging (it needs
#     postgresql-common-dev, and postgresql-common 275 or later);
#   - postgresql-18's packages from Debian's newest source package, with
#     every patches/*.patch, in lexical order, appended to its
#     debian/patches series; postgresql-18 provides
#     postgresql-18-wait-hooks-N, N the hooks' interface version
#     (PGSTAT_WAIT_HOOKS_VERSION), which the module's package depends on.
#     Built with the profiles nodoc and pkg.postgresql.nollvm (no JIT, which
#     would make postgresql-server-dev-18 depend on clang and LLVM); then
#     PostgreSQL's regression suite and the hooks' own tests run on the
#     build, in a network namespace of their own.  With --check-world,
#     Debian's own test run (make check-world, TAP tests included) runs in
#     the package build instead.
# Both get the version suffix +qzws1+DATE+COMMIT, from the newest commit of
# what goes into them (patches/ and this script), so that every build from
# a new commit is an upgrade; both for Debian 12 ("bookworm"), with the
# builder (DEBFULLNAME, DEBEMAIL; else the project's placeholder) as
# Maintainer and Debian's team as XSBC-Original-Maintainer, built in a
# clean chroot (see packaging/lib.sh).  The result is cached under
# $QZWS_CACHE/debs, keyed by both source packages, the patches, the
# version, the chroot and this script.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

check_world=no
case "${1:-}" in
--check-world) check_world=yes ;;
"") ;;
*) die "usage: build-server-debs.sh [--check-world]" ;;
esac
profiles=nodoc,pkg.postgresql.nollvm

# apt's messages go to a log, shown if fetching fails: the mirror may lack
# postgresql-common's .dsc, which apt reports as an error before
# fetch-pg-source.sh checks the tarball against the signed index instead
srcdir=$cachedir/source
mkdir -p "$srcdir"
fetch_log=$srcdir/fetch.log
"$topdir/scripts/fetch-pg-source.sh" "$srcdir" >/dev/null 2>"$fetch_log" ||
	{ cat "$fetch_log" >&2; exit 1; }
pg_dsc=$(ls -1 "$srcdir"/postgresql-18_*.dsc | sort -V | tail -n 1)
common_tarball=$("$topdir/scripts/fetch-pg-source.sh" "$srcdir" postgresql-common 2>>"$fetch_log") ||
	{ cat "$fetch_log" >&2; exit 1; }

# whatever the series holds now
mapfile -t patch_files < <(LC_ALL=C ls -1 "$topdir"/patches/*.patch)
[ ${#patch_files[@]} -gt 0 ] || die "no patches in $topdir/patches"

base=$(chroot_tarball buildd apt-utils)
# the version suffix and the changelog entries' date: the newest commit of
# the patches and of this script (or their newest file, outside git), so
# that a rebuild of the same inputs is the same and a new commit sorts above
# every build before it
read -r date_epoch commit < <(git -C "$topdir" log -1 --format='%ct %h' -- patches packaging/build-server-debs.sh 2>/dev/null || true)
if [ -z "${date_epoch:-}" ]; then
	date_epoch=$(stat -c %Y "${patch_files[@]}" "$0" | sort -n | tail -n 1)
	commit=local
fi
version_suffix=+qzws1+$(date -u -d "@$date_epoch" +%Y%m%d%H%M%S)+$commit
maintainer=$(builder_maintainer)

key=$(
	{
		sha256sum <"$common_tarball"
		sha256sum <"$pg_dsc" # which holds the hashes of its tarballs
		for p in "${patch_files[@]}"; do basename "$p"; sha256sum <"$p"; done
		echo "$profiles $check_world $version_suffix $date_epoch $maintainer $base"
		sha256sum <"$0"
	} | sha256sum | cut -c1-16
)
debs=$cachedir/debs/server-$key
begin_cached_build "$debs" "the server packages"

root=$work/chroot
chroot_unpack "$base" "$root"
mkdir -p "$root/build/patches"
cp "$common_tarball" "$root/build/"
for f in "$pg_dsc" $(awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $3 }' "$pg_dsc"); do
	cp "$srcdir/$(basename "$f")" "$root/build/"
done
cp "${patch_files[@]}" "$root/build/patches/"

common_tar=$(basename "$common_tarball")
pg_dsc_name=$(basename "$pg_dsc")
chroot_script "$root" '
cd /build
apt-get update -q
install_opts=(-y -q --no-install-recommends)

# A new changelog entry: version $2 for the distribution, its lines from
# the remaining arguments; and the builder as Maintainer, with the old one
# as XSBC-Original-Maintainer, as derivatives do.
new_entry() {
	local dir=$1 version=$2 source old date
	shift 2
	date=$(date -R -u -d "@$date_epoch")
	source=$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Source)
	old=$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Date)
	# never older than the entry before it
	[ "$(date -u -d "$old" +%s)" -lt "$date_epoch" ] || date=$(date -R -u -d "$old + 1 hour")
	{
		echo "$source ($version) $suite; urgency=medium"
		echo
		for line in "$@"; do echo "  * $line" | fold -s -w 76 | sed "s/ *\$//; 2,\$s/^/    /"; done
		echo
		echo " -- $maintainer  $date"
		echo
		cat "$dir/debian/changelog"
	} >"$dir/debian/changelog.new"
	mv "$dir/debian/changelog.new" "$dir/debian/changelog"
	sed -i "0,/^Maintainer: /s//XSBC-Original-Maintainer: /" "$dir/debian/control"
	sed -i "0,/^XSBC-Original-Maintainer: /s//Maintainer: $maintainer\n&/" "$dir/debian/control"
}

# Run a command in a network namespace of its own with only a loopback
# interface, so that no test server is seen by (or takes a port of) the
# machine; as root, or with "as_builder" first as the unprivileged user
# builder, as Debian'"'"'s build daemons build (initdb refuses root), with
# fakeroot where dpkg-buildpackage needs it.
apt-get install "${install_opts[@]}" iproute2 fakeroot
useradd --system --create-home --home-dir /home/builder builder
isolated() {
	local user=()
	if [ "$1" = as_builder ]; then
		user=(runuser -u builder -- env HOME=/home/builder)
		shift
	fi
	unshare --net /bin/sh -c "ip link set lo up && exec \"\$@\"" sh "${user[@]}" "$@"
}

# Build the source in the current folder, as root or (with "as_builder"
# first) as builder, with the profiles $1 if given; its .changes names the
# upstream tarball too (-sa).  The build dependencies come from the
# network; the build, and the tests in it, run isolated.
build() {
	local user=() profile_opts=()
	if [ "${1:-}" = as_builder ]; then
		user=(as_builder)
		chown -R builder ..
		shift
	fi
	[ -z "${1:-}" ] || profile_opts=(-P"$1")
	apt-get build-dep "${install_opts[@]}" "${profile_opts[@]}" ./
	isolated "${user[@]}" dpkg-buildpackage -us -uc -sa --jobs-force="$jobs" "${profile_opts[@]}"
}

# postgresql-common: a native package, unpacked from its tarball, as the
# mirror may lack its .dsc (fetch-pg-source.sh checked the tarball against
# the signed index); with its documentation
mkdir common
tar -xf "$common_tar" -C common --strip-components=1
rm "$common_tar"
v=$(dpkg-parsechangelog -l common/debian/changelog -S Version)
new_entry common "$v$version_suffix" \
	"Rebuild for Debian 12 ($suite), for the packages of PostgreSQL 18 with the qz_wait_states patches."
# (its tests need a machine of their own: Debian runs them as autopkgtests)
(cd common && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" build)
apt-get install "${install_opts[@]}" ./postgresql-common_*.deb ./postgresql-client-common_*.deb \
	./postgresql-common-dev_*.deb

# postgresql-18 with the hook patches after Debian'"'"'s own
dpkg-source -x "$pg_dsc_name" pg
v=$(dpkg-parsechangelog -l pg/debian/changelog -S Version)
lines=()
for p in patches/*.patch; do
	name=qzws-$(basename "$p")
	if head -n 1 "$p" | grep -q "^From [0-9a-f]\{40\} "; then
		# from git format-patch: its From and Subject header is DEP-3'"'"'s
		cp "$p" "pg/debian/patches/$name"
	else
		{
			echo "Description: $(head -n 1 "$p")"
			echo "Origin: vendor, qz_wait_states patches/$(basename "$p")"
			echo "Forwarded: not-needed"
			echo
			cat "$p"
		} >"pg/debian/patches/$name"
	fi
	echo "$name" >>pg/debian/patches/series
	lines+=("Add the qz_wait_states patch $(basename "$p").")
done
(cd pg && dpkg-source --before-build .)
# the patches stay applied after the build, for the tests on its tree
rm pg/.pc/.dpkg-source-unapply
# the interface version of the hooks, as the patched header defines it
hooks=$(sed -n "s/^#define[[:space:]]*PGSTAT_WAIT_HOOKS_VERSION[[:space:]]*\([0-9]*\).*/\1/p" \
	pg/src/include/utils/wait_event_hooks.h)
[ -n "$hooks" ] || { echo "no PGSTAT_WAIT_HOOKS_VERSION in the patched wait_event_hooks.h" >&2; exit 1; }
awk -v p=" postgresql-18-wait-hooks-$hooks," "
	/^Package: / { in_server = (\$2 == \"postgresql-18\") }
	{ print }
	in_server && /^Provides:/ { print p }" pg/debian/control >pg/debian/control.new
mv pg/debian/control.new pg/debian/control
# the nollvm profile makes no postgresql-18-jit
sed -i "/^Recommends:/,/^[^ ]/{/^ postgresql-18-jit,\$/d}" pg/debian/control
# Debian 12'"'"'s tzdata still holds the legacy zone names that the tests
# use, which trixie moved to tzdata-legacy; its version is above the
# "tzdata (<< 2023c-8)" alternative
sed -i "/^ tzdata-legacy <!nocheck> | tzdata (<< 2023c-8) <!nocheck>,\$/d" pg/debian/control
grep -q "^ tzdata <!nocheck>,\$" pg/debian/control && ! grep -q tzdata-legacy pg/debian/control ||
	{ echo "debian/control: the tzdata build dependencies are not as expected" >&2; exit 1; }
if [ "$check_world" = yes ]; then
	tests="Run Debian'"'"'s tests (make check-world) in the build."
else
	tests="Run PostgreSQL'"'"'s regression suite (make check) and the tests of the wait-event hooks after the build, not Debian'"'"'s whole test run."
fi
new_entry pg "$v$version_suffix" "${lines[@]}" \
	"Provide postgresql-18-wait-hooks-$hooks, the interface version of the hooks." \
	"Build with the profiles ${profiles//,/, }." \
	"Drop the Recommends of postgresql-18-jit, which the build without LLVM does not make." \
	"Build-Depend on tzdata for the tests: Debian 12'"'"'s has the legacy zone names." \
	"$tests"
# (Rules-Requires-Root: no) as builder, who also runs the tests
if [ "$check_world" = yes ]; then
	(cd pg && DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs" build as_builder "$profiles")
else
	(cd pg && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" build as_builder "$profiles")
	# on the build'"'"'s tree, as Debian'"'"'s test run does it
	for dir in pg/build pg/build/src/test/modules/test_wait_event_hooks; do
		isolated as_builder env -u LANG -u LC_CTYPE -u MAKELEVEL make -C "$dir" -j"$jobs" check PGSOCKETDIR=/tmp
	done
fi
' suite version_suffix profiles check_world jobs date_epoch common_tar pg_dsc_name maintainer >>"$log" 2>&1 ||
	{ tail -n 60 "$log" >&2; die "building the server packages failed; see $log"; }

finish_cached_build "$root/build"
say "built the server packages in $((SECONDS - start)) s"
echo "$debs"
