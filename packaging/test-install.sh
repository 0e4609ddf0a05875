#!/usr/bin/env bash
# Install the packages of scripts/build-packages.sh the way a DBA would,
# following README.md's own lines, on two Debian 12 machines: one without
# any PostgreSQL package, and one with Debian's PostgreSQL 15 and a running
# 15/main cluster.  Each machine is a chroot made by mmdebstrap from
# Debian's packages (see packaging/lib.sh); this machine is not touched.
#
# Usage: test-install.sh [REPOSITORY]   (default: build it, or reuse the cache)
#
# On each: add an older build of the repository (the same packages, every
# version one step down, signed with a key of its own), install
# postgresql-18 and postgresql-18-qz-wait-states, create (or find) the
# cluster 18/main, preload the module with pg_conftool, start it with
# pg_ctlcluster; then put the repository in its place and upgrade to it;
# time known waits and see them in the view and in qzws on PATH and kept
# across a clean restart; offer a stock postgresql-18 of a higher version
# and see that the pin keeps the patched one; remove the module and see the
# warning about the cluster that preloads it, then go back to Debian's
# packages by the README's lines.  Afterwards the packages (dpkg's records),
# dpkg --verify, every installed package's files, the clusters,
# /etc/postgresql-common, /etc/apt and /usr/sbin/policy-rc.d must be as
# before.  The README's lines are the shell blocks that follow a
# "<!-- install-test: NAME -->" comment.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
. "$topdir/packaging/lib.sh"

[ "$(id -u)" = 0 ] || die "run as root: the chroots are made and entered as root"
repo=${1:-$("$topdir/scripts/build-packages.sh")}
repo=$(cd "$repo" && pwd)
for f in Packages Release InRelease Release.gpg qz_wait_states.gpg qz_wait_states.pref; do
	[ -f "$repo/$f" ] || die "$repo holds no $f: not a repository of build-packages.sh"
done

host_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | LC_ALL=C sort; }
host_before=$(host_packages)

work=$(mktemp -d "$cachedir/chroot/test-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

# the README's blocks, one file each
awk -v dir="$work" '
	/^<!-- install-test: [a-z-]+ -->$/ { name = $3; next }
	name != "" && /^```/ { if (out) { close(out); out = ""; name = "" } else out = dir "/" name ".sh"; next }
	out { print > out }' "$topdir/README.md"
for b in add-repository install cluster upgrade before-removing way-back; do
	[ -s "$work/$b.sh" ] || die "README.md has no block marked install-test: $b"
done

# The fixtures, made in a chroot with apt-utils and gnupg: /older, the
# repository's packages (those in its index) one version down, "+qzws0+"
# for "+qzws1+" and the module's "~older", indexed and signed like it with
# a key of its own; /stock, a stock postgresql-18 of a higher version than
# the patched one, of origin Debian, as an unsigned local source.
say "test-install: making an older build of the repository and a stock postgresql-18"
fixtures=$work/fixtures
chroot_unpack "$(chroot_tarball buildd apt-utils,lintian,gnupg)" "$fixtures"
mkdir "$fixtures/repo" "$fixtures/older"
cp "$repo"/*.deb "$repo/Packages" "$repo/Release" "$fixtures/repo/"
skip=
chroot_script "$fixtures" '
for f in $(awk "/^Filename: / { print \$2 }" /repo/Packages); do
	rm -rf /tmp/deb
	dpkg-deb -R "/repo/$f" /tmp/deb
	sed -i -e "s/+qzws1+/+qzws0+/g" \
		-e "/^Package: postgresql-18-qz-wait-states\$/,\$ s/^Version: .*/&~older/" /tmp/deb/DEBIAN/control
	dpkg-deb -Zgzip -b /tmp/deb /older/ >/dev/null
done
export GNUPGHOME=$(mktemp -d)
gpg --batch --quiet --passphrase "" --quick-gen-key "older build <older@qz.invalid>" ed25519 sign never
gpg --batch --armor --export-secret-keys >/tmp/secret.asc
unset GNUPGHOME
newer_date=$(sed -n "s/^Date: //p" /repo/Release)
rm -rf /repo
mv /older /repo
eval "$repo_index_script"
# dated before the newer one, as apt ignores a Release older than the one
# it has
sed -i "s/^Date: .*/Date: $(date -R -u -d "$newer_date - 1 hour")/" Release
gpg --batch --yes --clearsign --digest-algo SHA512 -o InRelease Release
gpg --batch --yes --detach-sign --digest-algo SHA512 -o Release.gpg Release
# the stock server: no hooks, nothing that provides postgresql-18-wait-hooks-N
mkdir -p /stock /tmp/stock/DEBIAN
cat >/tmp/stock/DEBIAN/control <<EOF
Package: postgresql-18
Version: 18.7-1
Architecture: $(dpkg --print-architecture)
Maintainer: Debian PostgreSQL Maintainers <team+postgresql@tracker.debian.org>
Section: database
Priority: optional
Description: stock PostgreSQL 18, without the wait-event hooks
 A stand-in for a newer postgresql-18 of another source.
EOF
dpkg-deb -b /tmp/stock /stock/ >/dev/null
cd /stock
apt-ftparchive packages . >Packages 2>/dev/null
apt-ftparchive -o APT::FTPArchive::Release::Origin=Debian -o APT::FTPArchive::Release::Label=Debian \
	release . >/tmp/Release 2>/dev/null
mv /tmp/Release Release
' skip suite repo_index_script >"$work/fixtures.log" 2>&1 ||
	{ tail -n 30 "$work/fixtures.log" >&2; die "making the fixtures failed"; }
cp "$repo/qz_wait_states.pref" "$fixtures/repo/"

# What the test does on each machine; the README's blocks are in /readme.
inner='
ok=yes
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; ok=no; }
note() { echo "note: $*"; }
run_block() { echo "--- README: $1"; bash -euo pipefail -x "/readme/$1.sh"; }
# answers apt'"'"'s questions as a DBA would; no other setting is changed
export APT_CONFIG=/tmp/apt-yes.conf
echo "APT::Get::Assume-Yes \"true\";" >"$APT_CONFIG"

record() {
	dpkg-query -W -f="\${Package}:\${Architecture} \${Version} \${db:Status-Abbrev}\n" | LC_ALL=C sort
	echo "--- dpkg --verify"
	dpkg --verify || true
	# a file that another package took over and dropped is in no list
	echo "--- file lists of installed packages"
	dpkg-query -W -f="\${db:Status-Abbrev} \${binary:Package}\n" | awk "\$1 ~ /^.i/ { print \$2 }" |
		while read -r p; do echo "$p $(dpkg-query -L "$p" | LC_ALL=C sort | sha256sum | cut -c1-16)"; done
	echo "--- files of installed packages that are missing"
	dpkg-query -W -f="\${db:Status-Abbrev} \${binary:Package}\n" | awk "\$1 ~ /^.i/ { print \$2 }" |
		while read -r p; do
			dpkg-query -L "$p" | grep "^/" | while read -r f; do
				[ -e "$f" ] || [ -L "$f" ] || echo "$p: $f"
			done
		done
	echo "--- clusters"
	if command -v pg_lsclusters >/dev/null; then pg_lsclusters -h; fi
	for d in /etc/postgresql-common /etc/apt; do
		echo "--- $d"
		if [ -d $d ]; then
			(cd $d && find . -printf "%p %y %m %u:%g\n" | LC_ALL=C sort &&
				find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
		fi
	done
	echo "--- policy-rc.d"
	if [ -e /usr/sbin/policy-rc.d ]; then sha256sum /usr/sbin/policy-rc.d; fi
}

if [ "$state" = pg15 ]; then
	# a DBA'"'"'s own setting, which the way back must keep
	echo "# edited by the DBA" >>/etc/postgresql-common/createcluster.conf
	pg_ctlcluster 15 main start
fi
record >/tmp/before
[ "$(sed -n "/^--- dpkg --verify\$/,/^--- file lists/p" /tmp/before | wc -l)" = 2 ] &&
	pass "dpkg --verify reports nothing before" || note "dpkg --verify before: $(sed -n "/^--- dpkg --verify\$/,/^--- file lists/p" /tmp/before)"
if [ "$state" = pg15 ]; then
	grep -q "^15 *main .* online " /tmp/before && pass "Debian'"'"'s 15/main runs" || fail "no 15/main running: $(cat /tmp/before)"
fi

# an older build first: the README'"'"'s lines on it
cp -r /srv/qzws-apt /srv/qzws-apt.new
rm -rf /srv/qzws-apt
cp -r /srv/older /srv/qzws-apt
run_block add-repository 2>&1 | tee /tmp/update.log
if grep -q "Method gave a blank filename\|^[EW]:" /tmp/update.log; then
	fail "apt-get update complained about the repository"
fi
grep -q "^Get:.* InRelease" /tmp/update.log && ! grep -qi "unsigned\|NO_PUBKEY\|not signed" /tmp/update.log &&
	pass "apt-get update checked the InRelease signature" || fail "no signed InRelease: $(cat /tmp/update.log)"
run_block install
old_v=$(dpkg-query -W -f="\${Version}" postgresql-18)
old_m=$(dpkg-query -W -f="\${Version}" postgresql-18-qz-wait-states)
case "$old_v $old_m" in *+qzws0+*~older) pass "the older build is installed: $old_v, $old_m" ;; *) fail "older build: $old_v, $old_m" ;; esac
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

# this build, copied over the older one, by the README'"'"'s lines
rm -rf /srv/qzws-apt
mv /srv/qzws-apt.new /srv/qzws-apt
run_block add-repository >/dev/null 2>&1
run_block upgrade 2>&1 | tee /tmp/upgrade.log
new_v=$(awk -v RS= "/^Package: postgresql-18\n/" /srv/qzws-apt/Packages | sed -n "s/^Version: //p")
new_m=$(awk -v RS= "/^Package: postgresql-18-qz-wait-states\n/" /srv/qzws-apt/Packages | sed -n "s/^Version: //p")
stale=$(dpkg-query -W -f="\${db:Status-Abbrev} \${Package} \${Version}\n" | awk "\$1 ~ /^.i/ && \$3 ~ /qzws0|~older/")
[ "$(dpkg-query -W -f="\${Version}" postgresql-18)" = "$new_v" ] &&
	[ "$(dpkg-query -W -f="\${Version}" postgresql-18-qz-wait-states)" = "$new_m" ] && [ -z "$stale" ] &&
	pass "apt-get upgrade went from the older build to $new_v, $new_m" ||
	fail "after the upgrade: $(dpkg-query -W -f="\${Version}" postgresql-18 postgresql-18-qz-wait-states); still older: $stale"

v=$(dpkg-query -W -f="\${Version}" postgresql-18)
dpkg-query -W -f="\${Provides}" postgresql-18 | grep -q "postgresql-18-wait-hooks-[0-9]" &&
	dpkg-query -W -f="\${Depends}" postgresql-18-qz-wait-states | grep -q "postgresql-18-wait-hooks-[0-9]" &&
	pass "the server provides the hooks'"'"' version and the module depends on it" ||
	fail "Provides: $(dpkg-query -W -f="\${Provides}" postgresql-18); Depends: $(dpkg-query -W -f="\${Depends}" postgresql-18-qz-wait-states)"
m=$(dpkg-query -W -f="\${Maintainer}" postgresql-18-qz-wait-states)
[ -n "$m" ] && pass "the module'"'"'s Maintainer: $m" || fail "no Maintainer"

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
check "the server is the patched package" "SELECT version() LIKE '"'"'%(Debian $v)%'"'"'" t
check "the extension is the new library'"'"'s version" \
	"SELECT extversion = default_version FROM pg_extension JOIN pg_available_extensions ON name = extname WHERE extname = '"'"'qz_wait_states'"'"'" t
# the chroots share the network of this machine: the cluster must not listen
# beyond loopback, as by default
check "it listens on loopback only" "SELECT setting FROM pg_settings WHERE name = '"'"'listen_addresses'"'"'" localhost
check "the hooks time waits" "SELECT timing_active FROM qz_wait_states_info" t
psql_ -c "SELECT pg_sleep(0.2)" -c "SELECT pg_sleep(0.2)" -c "SELECT pg_sleep(0.2)" \
	-c "SELECT pg_stat_force_next_flush()" -c "SELECT 1" >/dev/null
sleeps="SELECT calls >= 3 AND total_time >= 600 AND total_time < 60000
	FROM qz_wait_states WHERE wait_event = '"'"'PgSleep'"'"' AND backend_type = '"'"'client backend'"'"'"
check "three sleeps of 0.2 s are in the view" "$sleeps" t 30
[ "$(command -v qzws)" = /usr/bin/qzws ] && [ ! -L /usr/bin/qzws ] && pass "qzws is /usr/bin/qzws, not pg_wrapper" ||
	fail "qzws on PATH: $(command -v qzws) $(ls -l /usr/bin/qzws 2>&1)"
port=$(pg_conftool -s 18 main show port)
report=$(runuser -u postgres -- qzws report --once -a "port=$port" 2>&1) || true
if grep -q PgSleep <<<"$report"; then pass "qzws reports them (port=$port)"; else fail "qzws: $report"; fi
# without a connection string: libpq'"'"'s default port, which is 15/main'"'"'s
# where Debian'"'"'s 15 runs
rc=0
plain=$(runuser -u postgres -- qzws report --once -a 2>&1) || rc=$?
if [ "$state" = pg15 ]; then
	if grep -q "pg_wrapper" <<<"$plain"; then
		fail "qzws without a connection string went through pg_wrapper: $plain"
	elif [ $rc != 0 ] && grep -q "qz_wait_states" <<<"$plain"; then
		pass "qzws without --cluster reaches 15/main, the default cluster, and says what is missing there"
		note "qzws on 15/main: $(head -n 3 <<<"$plain")"
	else
		fail "qzws on 15/main (status $rc): $plain"
	fi
else
	grep -q PgSleep <<<"$plain" && pass "qzws without a connection string reaches 18/main" || fail "plain qzws: $plain"
fi
pg_ctlcluster 18 main restart
check "they survive a clean restart" "$sleeps" t
man=$(dpkg-query -L postgresql-18-qz-wait-states | grep "/qzws\.1")
[ "$man" = /usr/share/man/man1/qzws.1.gz ] && pass "qzws.1 is shipped once, compressed" || fail "qzws.1: $man"
dpkg-query -L postgresql-18-qz-wait-states | grep -q "^/usr/share/doc/postgresql-18-qz-wait-states/CHANGELOG.md" &&
	pass "the package ships the CHANGELOG" || fail "no CHANGELOG in the package"

# a stock postgresql-18 of a higher version, from another source
echo "deb [trusted=yes] file:/srv/stock ./" >/etc/apt/sources.list.d/stock.list
apt-get update -q >/dev/null 2>&1
policy=$(apt-cache policy postgresql-18)
grep -q "^  Candidate: $v\$" <<<"$policy" && pass "the pin keeps the patched server the candidate" || fail "apt-cache policy: $policy"
out=$(apt-get -s upgrade 2>&1)
grep -q "^Inst postgresql-18 " <<<"$out" && fail "apt-get upgrade would install the stock server: $out" ||
	pass "apt-get upgrade leaves the patched server"
out=$(apt-get -s install postgresql-18=18.7-1 2>&1) || true
if grep -q "^Remv postgresql-18-qz-wait-states " <<<"$out"; then
	pass "asked for the stock server by version, apt would remove the module, which needs the hooks"
	note "apt-get install postgresql-18=18.7-1: $(grep -E "^(Remv|Inst) " <<<"$out" | tr "\n" ";")"
else
	fail "apt-get -s install postgresql-18=18.7-1: $out"
fi
# what the pin prevents
mv /etc/apt/preferences.d/qz_wait_states.pref /tmp/
out=$(apt-get -s full-upgrade 2>&1) || true
if grep -q "^Inst postgresql-18 .*(18.7-1 " <<<"$out" && grep -q "^Remv postgresql-18-qz-wait-states " <<<"$out"; then
	pass "without the pin, full-upgrade would replace the patched server with the stock one and remove the module"
else
	fail "without the pin, apt-get -s full-upgrade: $out"
fi
mv /tmp/qz_wait_states.pref /etc/apt/preferences.d/
rm /etc/apt/sources.list.d/stock.list
apt-get update -q >/dev/null 2>&1

# removing the module while the cluster preloads it: a warning, nothing
# edited; the setting in postgresql.conf, then made with ALTER SYSTEM
remove_warns() {
	local out conf auto err
	conf=$(sha256sum /etc/postgresql/18/main/postgresql.conf)
	auto=$(sha256sum /var/lib/postgresql/18/main/postgresql.auto.conf)
	out=$(apt-get remove postgresql-18-qz-wait-states 2>&1) || fail "removing the module: $out"
	if grep -q "WARNING: .*PostgreSQL clusters" <<<"$out" && grep -q "18/main" <<<"$out" &&
		grep -q "at once" <<<"$out" && grep -q "at its next start, the cluster does not start" <<<"$out"; then
		pass "removing the module warns about 18/main ($1)"
	else
		fail "no warning on removal ($1): $out"
	fi
	# what it says happens at once
	err=$(psql_ -c "SELECT count(*) FROM qz_wait_states" 2>&1) || true
	msg=$(sed -n "s/^ERROR: *//p" <<<"$err")
	if [ -n "$msg" ] && grep -qF "ERROR: $msg" <<<"$out"; then
		pass "a new session'"'"'s read fails as the warning says: $msg"
	else
		fail "a new session'"'"'s read: \"$err\"; the warning: $out"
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

left=$(ls /etc/postgresql-common/*.ucf-* 2>/dev/null || true)
[ -z "$left" ] || note "before the way back, ucf left: $left"
run_block way-back
record >/tmp/after
if diff -u /tmp/before /tmp/after; then
	pass "packages, dpkg --verify, the packages'"'"' files, clusters, /etc/postgresql-common, /etc/apt and policy-rc.d as before"
else
	fail "the machine differs from before (above)"
fi
[ "$(sed -n "/^--- dpkg --verify\$/,/^--- file lists/p;/^--- files of installed packages that are missing\$/,/^--- clusters/p" /tmp/after | wc -l)" = 4 ] &&
	pass "dpkg --verify reports nothing and no package misses a file after the way back" ||
	fail "after the way back: $(sed -n "/^--- dpkg --verify\$/,/^--- file lists/p;/^--- files of installed packages that are missing\$/,/^--- clusters/p" /tmp/after)"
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
	mkdir -p "$root/srv/qzws-apt" "$root/srv/older" "$root/srv/stock" "$root/readme"
	cp "$repo"/* "$root/srv/qzws-apt/"
	cp "$fixtures"/repo/* "$root/srv/older/"
	cp "$fixtures"/stock/* "$root/srv/stock/"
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
rm -rf "$fixtures"

host_after=$(host_packages)
if [ "$host_before" != "$host_after" ]; then
	diff <(echo "$host_before") <(echo "$host_after") >&2 || true
	failed="$failed host"
	say "test-install: this machine's packages changed meanwhile"
fi
[ -z "$failed" ] || die "failed:$failed"
say "test-install: all passed; this machine's packages are as before"
