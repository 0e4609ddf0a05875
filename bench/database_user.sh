#!/usr/bin/env bash
# What qz_wait_states.track_database_user costs: instructions per wait in
# the hooks (bench/callgrind_loop.sh: 1 key and 1,000 keys, system timer
# and tsc) and the shared memory of a table of a million records
# (postgres -C shared_memory_size), for the module of an earlier commit
# and for the checkout's with the setting off and on, each on the release
# server (optimised, no assertions).
#
# Usage: bench/database_user.sh BEFORE_COMMIT [CPU]
#   e.g. bench/database_user.sh f23066d 8
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

before=${1:?usage: bench/database_user.sh BEFORE_COMMIT [CPU]}
cpu=${2:-0}
"$topdir/scripts/install-deps.sh"
release=$("$topdir/scripts/build-server.sh" release)
work=$(mktemp -d /tmp/qzws-database-user.XXXXXX)
chmod 755 "$work"
git -C "$topdir" archive --prefix=src-before/ "$before" contrib/qz_wait_states bench/qzws_bench | tar -x -C "$work"

# An installation of the release server with the module of a source folder
install_copy()
{
	local name=$1 src=$2
	cp -a "$release" "$work/$name"
	for m in "$src/contrib/qz_wait_states" "$topdir/bench/qzws_bench"; do
		mkdir -p "$work/obj-$name/$(basename "$m")"
		make -s -C "$work/obj-$name/$(basename "$m")" -f "$m/Makefile" VPATH="$m" \
			PG_CONFIG="$work/$name/bin/pg_config" install >/dev/null
	done
}
install_copy before "$work/src-before"
install_copy after "$topdir"
chmod -R a+rX "$work"

# As the tests do: initdb refuses to run as root
as_user()
{
	if [ "$(id -u)" = 0 ]; then
		id "$test_user" >/dev/null 2>&1 ||
			useradd --system --create-home --home-dir "/var/lib/$test_user" \
				--shell /bin/bash "$test_user"
		chown -R "$test_user" "$work"
		runuser -u "$test_user" -- "$@"
	else
		"$@"
	fi
}

for run in "before|system" "before|tsc" "after|system|off" "after|tsc|off" "after|system|on" "after|tsc|on"; do
	IFS='|' read -r inst timer setting <<<"$run"
	settings=("qz_wait_states.timer = $timer")
	[ -n "$setting" ] && settings+=("qz_wait_states.track_database_user = $setting")
	echo "== $inst, timer $timer${setting:+, track_database_user $setting}"
	as_user taskset -c "$cpu" "$topdir/bench/callgrind_loop.sh" "$work/$inst" "$work/loop" "${settings[@]}" |
		grep -v 'times waits with'
done

as_user "$work/after/bin/initdb" -D "$work/mem" -A trust >/dev/null
cp "$work/mem/postgresql.conf" "$work/mem/postgresql.conf.orig"
for hist in on off; do
	for setting in off on; do
		cp "$work/mem/postgresql.conf.orig" "$work/mem/postgresql.conf"
		printf '%s\n' "shared_preload_libraries = 'qz_wait_states'" "qz_wait_states.max = 1000000" \
			"qz_wait_states.track_histogram = $hist" "qz_wait_states.track_database_user = $setting" \
			>>"$work/mem/postgresql.conf"
		echo "max 1000000, track_histogram $hist, track_database_user $setting: shared_memory_size" \
			"$(as_user "$work/after/bin/postgres" -D "$work/mem" -C shared_memory_size) MB"
	done
done
rm -rf "$work"
