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
# module, in a network namespace of its own.  Its version is the
# extension's default_version and the number of commits of the checkout
# (1.4.N), in a changelog entry of its own, so that a build from a newer
# commit is an upgrade; the builder (DEBFULLNAME, DEBEMAIL) is its
# Maintainer.  The result is cached under $QZWS_CACHE/debs, keyed by the
# server packages' folder, the module's files, the version, the Maintainer,
# the chroot and this script.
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

default_version=$(sed -n "s/^default_version = '\(.*\)'/\1/p" "$topdir/contrib/qz_wait_states/qz_wait_states.control")
[ -n "$default_version" ] || die "no default_version in contrib/qz_wait_states/qz_wait_states.control"
read -r build commit date_epoch < <(git -C "$topdir" log -1 --format="$(git -C "$topdir" rev-list --count HEAD 2>/dev/null) %h %ct" 2>/dev/null || true)
[ -n "${build:-}" ] || die "the module's version needs the checkout's git history (its number of commits)"
version=$default_version.$build
maintainer=$(builder_maintainer)

key=$(
	{
		echo "$serverdebs $base $version $commit $date_epoch $maintainer"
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

# this build's changelog entry, and the builder as Maintainer
src=$root/build/src
{
	echo "qz-wait-states ($version) $suite; urgency=medium"
	echo
	echo "  * Build $build of qz_wait_states $default_version, from commit $commit."
	echo
	echo " -- $maintainer  $(date -R -u -d "@$date_epoch")"
	echo
	cat "$src/debian/changelog"
} >"$src/debian/changelog.new"
mv "$src/debian/changelog.new" "$src/debian/changelog"
sed -i "s/^Maintainer: .*/Maintainer: $maintainer/" "$src/debian/control" "$src/debian/control.in"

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
apt-get install -y -q --no-install-recommends iproute2
# the test cluster runs as postgres, and reads the module from debian/
chmod -R a+rX /build
# the build and its test cluster in a network namespace of their own, with
# only a loopback interface
DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs" unshare --net /bin/sh -c "ip link set lo up && exec \"\$@\"" sh \
	dpkg-buildpackage -us -uc --jobs-force="$jobs"
' jobs >>"$log" 2>&1 ||
	{ tail -n 80 "$log" >&2; die "building the module's package failed; see $log"; }

finish_cached_build "$root/build"
say "built the module's package in $((SECONDS - start)) s"
echo "$debs"
