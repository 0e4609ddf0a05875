#!/usr/bin/env bash
# Build (or reuse) the Debian package of the module, postgresql-18-qz-wait-
# states, against the server packages in folder $1 (of
# build-server-debs.sh), and print the folder that holds it with its
# .changes, .buildinfo, .dsc and source tarball.
#
# dpkg-buildpackage builds it in a clean chroot (see packaging/lib.sh) from
# the checkout's debian/ and contrib/qz_wait_states with pg_buildext, its
# build dependencies taken from the server packages, and runs its
# regression test on a cluster of the patched server that preloads the
# module.  The result is cached under $QZWS_CACHE/debs, keyed by the server
# packages' folder, the module's files, the chroot and this script.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

serverdebs=${1:?usage: build-module-deb.sh SERVER-DEBS-FOLDER}
[ -f "$serverdebs/.complete" ] || die "$serverdebs holds no server packages"

# what goes into the source package, without what builds and tests leave
files=(debian contrib/qz_wait_states README.md CHANGELOG.md LICENSE)
excludes=(--exclude='*.o' --exclude='*.so' --exclude='*.bc' --exclude=tmp_check
	--exclude=results --exclude=log --exclude=.built-for --exclude=regression.diffs
	--exclude=regression.out --exclude=contrib/qz_wait_states/qzws/qzws)
base=$(chroot_tarball buildd apt-utils)
key=$(
	{
		echo "$serverdebs $base"
		(cd "$topdir" && tar -cf - --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
			"${excludes[@]}" "${files[@]}") | sha256sum
		sha256sum <"$0"
	} | sha256sum | cut -c1-16
)
debs=$cachedir/debs/module-$key
begin_cached_build "$debs" "the module's package"

root=$work/chroot
chroot_unpack "$base" "$root"
mkdir -p "$root/build/src" "$root/build/server"
(cd "$topdir" && tar -cf - "${excludes[@]}" "${files[@]}") | tar -xf - -C "$root/build/src"
cp "$serverdebs"/*.deb "$root/build/server/"

chroot_script "$root" '
# the server packages as an apt source of the chroot
(cd /build/server && apt-ftparchive packages . >Packages)
echo "deb [trusted=yes] file:/build/server ./" >/etc/apt/sources.list.d/server.list
apt-get update -q
# installing the server neither creates nor starts a cluster here
mkdir -p /etc/postgresql-common/createcluster.d
echo "create_main_cluster = false" >/etc/postgresql-common/createcluster.d/build.conf
printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
cd /build/src
apt-get build-dep -y -q --no-install-recommends ./
# the test cluster runs as postgres, and reads the module from debian/
chmod -R a+rX /build
DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs" dpkg-buildpackage -us -uc --jobs-force="$jobs"
' jobs >>"$log" 2>&1 ||
	{ tail -n 80 "$log" >&2; die "building the module's package failed; see $log"; }

finish_cached_build "$root/build"
say "built the module's package in $((SECONDS - start)) s"
echo "$debs"
