# Shared helpers of the project's scripts; sourced, not run.

topdir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Build outputs live outside the checkout, keyed by what goes into them.
if [ -n "${QZWS_CACHE:-}" ]; then
	cachedir=$QZWS_CACHE
elif [ "$(id -u)" = 0 ]; then
	cachedir=/var/cache/qz_wait_states
else
	cachedir=${XDG_CACHE_HOME:-$HOME/.cache}/qz_wait_states
fi

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf '%s\n' "$*" >&2; }
die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

# Run a command as root: directly when we are root, else through sudo.
as_root() {
	if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Servers cannot run as root; as root, tests and demos run as this user.
test_user=${QZWS_TEST_USER:-qzws}

# Copy the checkout into the cache and print the copy's path.  The tests,
# the demo, the reliability suite and the benchmarks run in the copy, so
# that their objects, outputs and build/ stay out of the checkout.  As root
# the copy belongs to the test user (made if missing), who runs them there.
stage_checkout() {
	local stage
	stage=$cachedir/stage/$(printf '%s' "$topdir" | sha256sum | cut -c1-12)
	mkdir -p "$stage/build"
	rsync -a --delete --exclude /build --exclude /.git \
		--exclude tmp_check --exclude results --exclude log \
		"$topdir/" "$stage/"
	# earlier versions of these scripts replaced the checkout's build/
	# with this link
	if [ -L "$topdir/build" ] && [ "$(readlink "$topdir/build")" = "$stage/build" ]; then
		rm "$topdir/build"
	fi
	if [ "$(id -u)" = 0 ]; then
		id "$test_user" >/dev/null 2>&1 ||
			useradd --system --create-home --home-dir "/var/lib/$test_user" \
				--shell /bin/bash "$test_user"
		chown -R "$test_user" "$stage"
		# the test user must reach the copy: a cache made by mktemp -d is
		# root's alone
		chmod a+x "$cachedir" "$cachedir/stage"
	fi
	echo "$stage"
}

# Run a command, the staged copy's own script: as the test user when we
# are root.
run_staged() {
	if [ "$(id -u)" = 0 ]; then
		exec runuser -u "$test_user" -- "$@"
	fi
	exec "$@"
}

# Where the scripts install a server with the module: the tests' copy unless
# the caller chose another before sourcing this file.
server_dir=${server_dir:-$topdir/build/server}

# make arguments that point PGXS at that server
make_pg=(PG_CONFIG="$server_dir/bin/pg_config")

# Copy the server installation $1 to $2 (a copy, so that installing modules
# does not touch the cache), unless $2 already is a copy of it.
copy_server() {
	local from=$1 to=$2
	if [ ! -f "$to/.complete" ] || [ "$(cat "$to/.origin" 2>/dev/null)" != "$from" ]; then
		rm -rf "$to"
		mkdir -p "$(dirname "$to")"
		cp -a "$from" "$to"
		echo "$from" >"$to/.origin"
	fi
}

# Build the PGXS module in folder $1 and install it into the server copy $2.
# Objects built against another server (assertions or not) are rebuilt.
install_module() {
	local dir=$1 server=$2 origin
	origin=$(cat "$server/.origin")
	if [ "$(cat "$dir/.built-for" 2>/dev/null)" != "$origin" ]; then
		make -s -C "$dir" PG_CONFIG="$server/bin/pg_config" clean >/dev/null
		echo "$origin" >"$dir/.built-for"
	fi
	make -s -C "$dir" PG_CONFIG="$server/bin/pg_config" install >/dev/null
}

# Copy the server built at $QZWS_SERVER into $server_dir, then build and
# install the module, its test helper and the qzws program into it.
install_server_and_module() {
	copy_server "$QZWS_SERVER" "$server_dir"
	install_module "$topdir/contrib/qz_wait_states" "$server_dir"
	install_module "$topdir/contrib/qz_wait_states/test/qzws_test" "$server_dir"
	install_module "$topdir/contrib/qz_wait_states/test/qzws_hooks_version" "$server_dir"
	install_module "$topdir/contrib/qz_wait_states/qzws" "$server_dir"
}

# The server patch series, in the order to apply it, and the PostgreSQL 18
# release it was tested on.
patch_series=("$topdir"/patches/[0-9][0-9][0-9][0-9]-*.patch)
tested_release=$(cat "$topdir/patches/tested-release")

# Unpack PostgreSQL source $1 (a tarball or a source folder) into folder $2.
unpack_pg_source() {
	if [ -d "$1" ]; then
		cp -a "$1/." "$2/"
	else
		tar -xf "$1" -C "$2" --strip-components=1
	fi
}

# Apply the patch series to the PostgreSQL source tree in the current
# directory, without fuzz, as git am would.  A release other than the
# tested one gets a trial run first,
# on a scratch copy of the files the series touches (each patch applies on
# top of the ones before it, which patch --dry-run cannot chain), and is
# refused with a message naming the tested release if the series does not
# apply; the tree is left untouched then.
apply_patch_series() {
	local release scratch p f
	release=$(sed -n "s/^PACKAGE_VERSION='\(.*\)'\$/\1/p" configure)
	if [ "$release" != "$tested_release" ]; then
		scratch=$(mktemp -d)
		sed -n 's|^--- a/||p' "${patch_series[@]}" | sort -u | while read -r f; do
			if [ -f "$f" ]; then
				mkdir -p "$scratch/$(dirname "$f")"
				cp "$f" "$scratch/$f"
			fi
		done
		if ! (cd "$scratch" && for p in "${patch_series[@]}"; do
			patch -p1 --batch --forward --fuzz=0 --silent <"$p" || exit 1
		done) >&2; then
			rm -rf "$scratch"
			say "the patch series in patches/ was tested on PostgreSQL $tested_release and does not apply to PostgreSQL $release"
			die "build PostgreSQL $tested_release instead: set PG_SOURCE to its tarball or source folder, e.g. PG_SOURCE=/path/to/postgresql-$tested_release.tar.bz2"
		fi
		rm -rf "$scratch"
		say "applying the patch series tested on PostgreSQL $tested_release to PostgreSQL $release"
	fi
	for p in "${patch_series[@]}"; do
		patch -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch --quiet <"$p" ||
			die "$(basename "$p") does not apply; see the output above"
	done
}
