#!/usr/bin/env bash
# Build (or reuse) the Debian package of the module, postgresql-18-qz-wait-
# states, against the server packages in folder $1 (of
# build-server-debs.sh), and print the folder that holds it.
#
# dpkg-buildpackage builds it from the checkout's debian/ and
# contrib/qz_wait_states with pg_buildext, and runs its regression test on
# a cluster of the patched server that preloads the module.  For that the
# server packages are installed here for the time of the build, and put
# back afterwards.  The result is cached under $QZWS_CACHE/debs, keyed by
# the server packages' folder, the module's files and this script.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

serverdebs=${1:?usage: build-module-deb.sh SERVER-DEBS-FOLDER}
[ -f "$serverdebs/.complete" ] || die "$serverdebs holds no server packages"

# what goes into the package, without what builds and tests leave
files=(debian contrib/qz_wait_states)
excludes=(--exclude='*.o' --exclude='*.so' --exclude='*.bc' --exclude=tmp_check
	--exclude=results --exclude=log --exclude=.built-for --exclude=regression.diffs
	--exclude=regression.out --exclude=contrib/qz_wait_states/qzws/qzws)
key=$(
	{
		echo "$serverdebs"
		(cd "$topdir" && tar -cf - --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
			"${excludes[@]}" "${files[@]}") | sha256sum
		sha256sum <"$0"
	} | sha256sum | cut -c1-16
)
debs=$cachedir/debs/module-$key
begin_cached_build "$debs" "the module's package"
mkdir "$work/src"
(cd "$topdir" && tar -cf - "${excludes[@]}" "${files[@]}") | tar -xf - -C "$work/src"

installs=(postgresql-18 postgresql-client-18 postgresql-server-dev-18 libpq5 libpq-dev
	postgresql-common postgresql-client-common postgresql-common-dev)
guard_machine_packages "${installs[@]}"
guard_installs

debfiles=()
for p in "${installs[@]}"; do debfiles+=("$(ls "$serverdebs/${p}_"*.deb)"); done
apt_get install "${apt_install_opts[@]}" --allow-downgrades "${debfiles[@]}"
apt_get build-dep "${apt_install_opts[@]}" "$work/src"
# the test cluster runs as postgres, and reads the module from debian/
chmod -R a+rX "$work"
(cd "$work/src" && DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs" \
	dpkg-buildpackage -b -us -uc --jobs-force="$jobs") >>"$log" 2>&1 ||
	{ tail -n 80 "$log" >&2; die "building the module's package failed; see $log"; }

mkdir "$debs.new"
mv "$work"/*.deb "$debs.new/"
touch "$debs.new/.complete"
mv "$debs.new" "$debs"
say "built the module's package in $((SECONDS - start)) s"
echo "$debs"
