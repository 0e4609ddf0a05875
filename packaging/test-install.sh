#!/usr/bin/env bash
# Install the packages of scripts/build-packages.sh the way a DBA would,
# following README.md's own lines, on two Debian 12 machines: one without
# any PostgreSQL package, and one with Debian's PostgreSQL 15 and a running
# 15/main cluster.  Each machine is a chroot made by mmdebstrap from
# Debian's packages (see packaging/lib.sh); this machine is not touched.
#
# Usage: test-install.sh [REPOSITORY]   (default: build it, or reuse the cache)
#
# On each: add the repository, install postgresql-18 and
# postgresql-18-qz-wait-states, create (or find) the cluster 18/main,
# preload the module with pg_conftool, start it with pg_ctlcluster, time
# known waits and see them in the view and in qzws on PATH and kept across a
# clean restart, remove the
# module and see the warning about the cluster that preloads it, then go
# back to Debian's packages by the README's lines; afterwards the packages
# (dpkg's records), the clusters, /etc/postgresql-common and
# /usr/sbin/policy-rc.d must be as before.  The README's lines are the
# shell blocks that follow a "<!-- install-test: NAME -->" comment.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

[ "$(id -u)" = 0 ] || die "run as root: the chroots are made and entered as root"
repo=${1:-$("$topdir/scripts/build-packages.sh")}
repo=$(cd "$repo" && pwd)
[ -f "$repo/Packages" ] && [ -f "$repo/Release" ] || die "$repo holds no Packages and Release index"

host_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | LC_ALL=C sort; }
host_before=$(host_packages)

work=$(mktemp -d "$cachedir/chroot/test-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

# the README's blocks, one file each
awk -v dir="$work" '
	/^<!-- install-test: [a-z-]+ -->$/ { name = $3; next }
	name != "" && /^```/ { if (out) { close(out); out = ""; name = "" } else out = dir "/" name ".sh"; next }
	out { print > out }' "$topdir/README.md"
for b in add-repository install cluster before-removing way-back; do
	[ -s "$work/$b.sh" ] || die "README.md has no block marked install-test: $b"
done

# What the test does on each machine; the README's blocks are in /readme.
inner='
ok=yes
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; ok=no; }
run_block() { echo "--- README: $1"; bash -euo pipefail -x "/readme/$1.sh"; }
# answers apt'"'"'s questions as a DBA would; no other setting is changed
export APT_CONFIG=/tmp/apt-yes.conf
echo "APT::Get::Assume-Yes \"true\";" >"$APT_CONFIG"

record() {
	dpkg-query -W -f="\${Package}:\${Architecture} \${Version} \${db:Status-Abbrev}\n" | LC_ALL=C sort
	echo "--- clusters"
	if command -v pg_lsclusters >/dev/null; then pg_lsclusters -h; fi
	echo "--- /etc/postgresql-common"
	if [ -d /etc/postgresql-common ]; then
		(cd /etc/postgresql-common && find . -printf "%p %y %m %u:%g\n" | LC_ALL=C sort &&
			find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
	fi
	echo "--- policy-rc.d"
	if [ -e /usr/sbin/policy-rc.d ]; then sha256sum /usr/sbin/policy-rc.d; fi
}

if [ "$state" = pg15 ]; then
	pg_ctlcluster 15 main start
fi
record >/tmp/before
if [ "$state" = pg15 ]; then
	grep -q "^15 *main .* online " /tmp/before && pass "Debian'"'"'s 15/main runs" || fail "no 15/main running: $(cat /tmp/before)"
fi

run_block add-repository 2>&1 | tee /tmp/update.log
if grep -q "Method gave a blank filename\|^[EW]:" /tmp/update.log; then
	fail "apt-get update complained about the repository"
fi
run_block install
v=$(dpkg-query -W -f="\${Version}" postgresql-18)
case "$v" in *+qzws*) pass "postgresql-18 $v is the patched build" ;; *) fail "postgresql-18 $v" ;; esac
if ! grep -q "^sysstat:" /tmp/before && dpkg-query -W -f="\${Status}" sysstat 2>/dev/null | grep -q "ok installed"; then
	fail "sysstat was installed"
fi
missing=
for m in pg_createcluster pg_ctlcluster pg_conftool pg_upgradecluster; do
	[ -e "/usr/share/man/man1/$m.1.gz" ] || missing="$missing $m"
done
[ -z "$missing" ] && pass "postgresql-common'"'"'s manual pages are installed" || fail "no manual page of$missing"
# a main cluster of 18 only where there was no cluster
if [ "$state" = none ]; then want=yes; else want=no; fi
if [ -d /etc/postgresql/18/main ]; then got=yes; else got=no; fi
[ $got = $want ] && pass "18/main made by the package: $got" || fail "18/main made by the package: $got, want $want"

run_block cluster
psql_() { runuser -u postgres -- psql --cluster 18/main -X -A -t -q -v ON_ERROR_STOP=1 "$@"; }
# check WHAT SQL WANT [SECONDS]: the query gives WANT, within SECONDS
check() {
	local got i
	for ((i = 0; i <= ${4:-0}; i++)); do
		got=$(psql_ -c "$2" 2>&1) || true
		[ "$got" != "$3" ] || break
		[ "$i" = "${4:-0}" ] || sleep 1
	done
	if [ "$got" = "$3" ]; then pass "$1"; else fail "$1: got \"$got\", want \"$3\""; fi
}
check "the server is the patched package" "SELECT version() LIKE '"'"'%+qzws1)%'"'"'" t
# the chroots share the network of this machine: the cluster must not listen
# beyond loopback, as by default
check "it listens on loopback only" "SELECT setting FROM pg_settings WHERE name = '"'"'listen_addresses'"'"'" localhost
check "the hooks time waits" "SELECT timing_active FROM qz_wait_states_info" t
psql_ -c "SELECT pg_sleep(0.2)" -c "SELECT pg_sleep(0.2)" -c "SELECT pg_sleep(0.2)" \
	-c "SELECT pg_stat_force_next_flush()" -c "SELECT 1" >/dev/null
sleeps="SELECT calls >= 3 AND total_time >= 600 AND total_time < 60000
	FROM qz_wait_states WHERE wait_event = '"'"'PgSleep'"'"' AND backend_type = '"'"'client backend'"'"'"
check "three sleeps of 0.2 s are in the view" "$sleeps" t 30
[ "$(command -v qzws)" = /usr/bin/qzws ] && pass "qzws is on PATH" || fail "qzws on PATH: $(command -v qzws)"
report=$(runuser -u postgres -- qzws --cluster 18/main report --once -a 2>&1) || true
if grep -q PgSleep <<<"$report"; then pass "qzws reports them"; else fail "qzws: $report"; fi
pg_ctlcluster 18 main restart
check "they survive a clean restart" "$sleeps" t
[ -e /usr/share/man/man1/qzws.1.gz ] && pass "the manual page of qzws is installed" ||
	echo "note: the package has no manual page of qzws (its source has none yet)"

# removing the module while the cluster preloads it: a warning, nothing
# edited; the setting in postgresql.conf, then made with ALTER SYSTEM
remove_warns() {
	local out conf auto
	conf=$(sha256sum /etc/postgresql/18/main/postgresql.conf)
	auto=$(sha256sum /var/lib/postgresql/18/main/postgresql.auto.conf)
	out=$(apt-get remove postgresql-18-qz-wait-states 2>&1) || fail "removing the module: $out"
	if grep -q "WARNING: .*PostgreSQL clusters" <<<"$out" && grep -q "18/main" <<<"$out" &&
		grep -q "will not start again" <<<"$out"; then
		pass "removing the module warns about 18/main ($1)"
	else
		fail "no warning on removal ($1): $out"
	fi
	[ "$(sha256sum /etc/postgresql/18/main/postgresql.conf)" = "$conf" ] &&
		[ "$(sha256sum /var/lib/postgresql/18/main/postgresql.auto.conf)" = "$auto" ] &&
		pass "the configuration is untouched ($1)" || fail "the configuration was changed ($1)"
	apt-get install --no-install-recommends postgresql-18-qz-wait-states >/dev/null
}
remove_warns "postgresql.conf"
pg_conftool 18 main remove shared_preload_libraries
psql_ -c "ALTER SYSTEM SET shared_preload_libraries = '"'"'qz_wait_states'"'"'"
remove_warns "ALTER SYSTEM"
psql_ -c "ALTER SYSTEM RESET shared_preload_libraries"
pg_conftool 18 main set shared_preload_libraries qz_wait_states
# the README'"'"'s way to remove it
out=$(run_block before-removing 2>&1) || fail "removing as the README says: $out"
grep -q "WARNING" <<<"$out" && fail "a warning after the README'"'"'s steps: $out"
check "the cluster runs without the module" "SELECT current_setting('"'"'shared_preload_libraries'"'"') = '"'"''"'"'" t

run_block way-back
record >/tmp/after
if diff -u /tmp/before /tmp/after; then pass "packages, clusters, /etc/postgresql-common and policy-rc.d as before"
else fail "the machine differs from before (above)"; fi
if [ "$state" = pg15 ]; then pg_ctlcluster 15 main stop; fi
[ $ok = yes ]
'

failed=
for state in none pg15; do
	case $state in
	none) tarball=$(chroot_tarball minbase "") ;;
	pg15) tarball=$(chroot_tarball minbase postgresql) ;;
	esac
	root=$work/$state
	chroot_unpack "$tarball" "$root"
	mkdir -p "$root/srv/qzws-apt" "$root/readme"
	cp "$repo"/* "$root/srv/qzws-apt/"
	cp "$work"/*.sh "$root/readme/"
	say "test-install: on Debian 12 with $([ $state = none ] && echo "no PostgreSQL" || echo "Debian's PostgreSQL 15")"
	if chroot_script "$root" "$inner" state >"$work/$state.log" 2>&1; then
		grep -E '^(ok|note):' "$work/$state.log" >&2
		say "test-install ($state): all passed"
	else
		grep -E '^(ok|note|FAIL):' "$work/$state.log" >&2 || true
		cp "$work/$state.log" "$cachedir/chroot/test-install-$state.log"
		say "test-install ($state): FAILED; its log: $cachedir/chroot/test-install-$state.log"
		failed="$failed $state"
	fi
	rm -rf "$root"
done

host_after=$(host_packages)
if [ "$host_before" != "$host_after" ]; then
	diff <(echo "$host_before") <(echo "$host_after") >&2 || true
	failed="$failed host"
	say "test-install: this machine's packages changed meanwhile"
fi
[ -z "$failed" ] || die "failed:$failed"
say "test-install: all passed; this machine's packages are as before"
