#!/usr/bin/env bash
# Install the packages of scripts/build-packages.sh the way a DBA would, and
# see a cluster time waits; then leave the machine as it was.
#
# Usage: test-install.sh [REPOSITORY]   (default: build it, or reuse the cache)
#
# As root on Debian 12: adds the repository as an apt source, installs
# postgresql-18 and postgresql-18-qz-wait-states, creates a cluster with
# pg_createcluster on a free port listening on loopback only, preloads the
# module with pg_conftool, starts it with pg_ctlcluster, times known waits,
# restarts it and sees the statistics kept; then drops the cluster, removes
# the source and puts back every package, postgresql-common's
# configuration and apt's lists, and checks that they are as before.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

[ "$(id -u)" = 0 ] || die "run as root: it installs packages"
repo=${1:-$("$topdir/scripts/build-packages.sh")}
repo=$(cd "$repo" && pwd)
[ -f "$repo/Packages" ] || die "$repo holds no Packages index"

cluster=qzws_pkgtest
list=/etc/apt/sources.list.d/qzws-pkgtest.list
work=$(mktemp -d)
apt_log=$work/apt.log
lock_machine_packages
for f in "$list" /etc/postgresql/18/$cluster; do
	[ ! -e "$f" ] || die "$f exists, left by an earlier run: remove it (pg_dropcluster --stop 18 $cluster) first"
done

# The machine as it was: its packages, postgresql-common's configuration,
# its clusters, apt's lists.
package_state >"$work/packages.before"
save_pg_common_conf "$work/postgresql-common.tar"
pg_lsclusters -h >"$work/clusters.before" 2>/dev/null || true
ls /var/lib/apt/lists >"$work/lists.before"
new_dirs=
for d in /etc/postgresql/18 /var/lib/postgresql/18 /var/log/postgresql /etc/postgresql /var/lib/postgresql; do
	[ -e "$d" ] || new_dirs="$new_dirs $d"
done

ok=yes
fail() { say "FAIL: $*"; ok=no; }
pass() { say "ok: $*"; }

cleanup() {
	local rc=$?
	set +e
	if [ -d "/etc/postgresql/18/$cluster" ]; then
		pg_dropcluster --stop 18 "$cluster"
	fi
	rm -f "$list"
	ls /var/lib/apt/lists | comm -13 "$work/lists.before" - |
		while read -r f; do rm -f "/var/lib/apt/lists/$f"; done
	restore_packages "$work/packages.before" all || fail "putting back the packages"
	restore_pg_common_conf "$work/postgresql-common.tar"
	unguard_installs
	# what a purge of postgresql-18 leaves: the empty folders of clusters
	for d in $new_dirs; do
		[ -d "$d" ] && rmdir --ignore-fail-on-non-empty "$d" 2>/dev/null
	done
	package_state >"$work/packages.after"
	diff "$work/packages.before" "$work/packages.after" >&2 || fail "the packages differ from before"
	pg_lsclusters -h >"$work/clusters.after" 2>/dev/null
	diff "$work/clusters.before" "$work/clusters.after" >&2 || fail "the clusters differ from before"
	if [ $ok = yes ] && [ $rc = 0 ]; then
		say "test-install: all passed; the machine is as before"
	else
		say "test-install: FAILED (apt's output: $apt_log)"
		rc=1
	fi
	[ $rc != 0 ] || rm -rf "$work"
	exit $rc
}
trap cleanup EXIT

# A DBA's steps, from the README.
echo "deb [trusted=yes] file:$repo ./" >"$list"
# refresh only this source's index: the machine's others stay as they are
apt_get update -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts=/dev/null \
	-o APT::Get::List-Cleanup=0
guard_installs
apt_get install "${apt_install_opts[@]}" postgresql-18 postgresql-18-qz-wait-states ||
	die "installing the packages failed"
pass "installed $(dpkg-query -W -f='${Package} ${Version}, ' postgresql-18 postgresql-18-qz-wait-states libpq5 postgresql-common)"

# a free port: none of a cluster, none listened on
port=54330
while grep -qw "$port" <(pg_lsclusters -h | awk '{ print $3 }') ||
	(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
	port=$((port + 1))
done
pg_createcluster 18 "$cluster" -p "$port" >/dev/null
pg_conftool 18 "$cluster" set listen_addresses localhost
pg_conftool 18 "$cluster" set shared_preload_libraries qz_wait_states
pg_ctlcluster 18 "$cluster" start

psql_() {
	runuser -u postgres -- psql --cluster "18/$cluster" -X -A -t -q -v ON_ERROR_STOP=1 "$@"
}
check() {
	local what=$1 sql=$2 want=$3 got
	got=$(psql_ -c "$sql" 2>&1) || true
	if [ "$got" = "$want" ]; then pass "$what"; else fail "$what: got '$got', want '$want'"; fi
}

check "the server is the patched package's" \
	"SELECT version() LIKE '%+qzws1)%'" t
check "it listens on loopback only" \
	"SELECT setting FROM pg_settings WHERE name = 'listen_addresses'" localhost
psql_ -c "CREATE EXTENSION qz_wait_states"
check "the hooks time waits" "SELECT timing_active FROM qz_wait_states_info" t
psql_ -c "SELECT pg_sleep(0.2)" -c "SELECT pg_sleep(0.2)" -c "SELECT pg_sleep(0.2)" \
	-c "SELECT pg_stat_force_next_flush()" -c "SELECT 1" >/dev/null
sleeps="SELECT calls >= 3 AND total_time >= 600 AND total_time < 60000 FROM qz_wait_states
	WHERE wait_event = 'PgSleep' AND backend_type = 'client backend'"
check "three sleeps of 0.2 s are in the view" "$sleeps" t
report=$(runuser -u postgres -- /usr/lib/postgresql/18/bin/qzws report -p "$port" --once -a 2>&1) || true
if grep -q PgSleep <<<"$report"; then pass "qzws reports them"; else fail "qzws: $report"; fi

pg_ctlcluster 18 "$cluster" stop
pg_ctlcluster 18 "$cluster" start
check "they survive a clean restart" "$sleeps" t
pg_ctlcluster 18 "$cluster" stop
[ $ok = yes ]
