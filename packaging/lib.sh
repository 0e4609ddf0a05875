# Helpers of the packaging scripts; sourced after scripts/lib.sh.
#
# Building the module's package and testing the packages install them on
# this machine, which upgrades Debian 12's postgresql-common,
# postgresql-client-common, libpq5 and libpq-dev.  These helpers record
# the machine's packages and postgresql-common's configuration, put them
# back, and keep package installs from creating or starting clusters.

apt_env=(env DEBIAN_FRONTEND=noninteractive)
apt_install_opts=(-y -q --no-install-recommends
	-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

# apt and dpkg, their output into $apt_log (or the terminal's stderr)
apt_get() {
	as_root "${apt_env[@]}" apt-get "$@" >>"${apt_log:-/dev/stderr}" 2>&1 ||
		{ [ -z "${apt_log:-}" ] || tail -n 30 "$apt_log" >&2; return 1; }
}

# Print "name version" for the packages named in the arguments (all
# installed packages, by their dpkg names, when none is named), version
# "-" for one that is not installed.
package_state() {
	dpkg-query -W -f='${binary:Package} ${Package} ${db:Status-Status} ${Version}\n' 2>/dev/null |
		awk -v names="$*" '
			BEGIN { n = split(names, w, " "); for (i = 1; i <= n; i++) want[w[i]] = 1 }
			$3 != "installed" { next }
			n == 0 { print $1, $4; next }
			$1 in want { print $1, $4; seen[$1] = 1; next }
			$2 in want { print $2, $4; seen[$2] = 1 }
			END { for (p in want) if (!(p in seen)) print p, "-" }' |
		LC_ALL=C sort
}

# Put back the packages that state file $1 (of package_state) records:
# reinstall the recorded version of each where it changed, purge those
# that were not installed, and with $2 = all (a record of all packages)
# also those that are not in the record.  The versions come from the
# machine's own apt sources.
restore_packages() {
	local state=$1 all=${2:-} name v purge=() back=()
	declare -A before=() now=()
	while read -r name v; do before[$name]=$v; done <"$state"
	while read -r name v; do now[$name]=$v; done < <(
		if [ "$all" = all ]; then package_state; else package_state "${!before[@]}"; fi)
	for name in "${!now[@]}"; do
		[ "${now[$name]}" = - ] && continue
		if [ -z "${before[$name]:-}" ]; then
			[ "$all" = all ] && purge+=("$name")
		elif [ "${before[$name]}" = - ]; then
			purge+=("$name")
		fi
	done
	for name in "${!before[@]}"; do
		v=${before[$name]}
		[ "$v" = - ] || [ "${now[$name]:--}" = "$v" ] || back+=("$name=$v")
	done
	if [ ${#purge[@]} -gt 0 ]; then
		say "removing ${purge[*]}"
		apt_get purge -y -q "${purge[@]}" || return 1
	fi
	if [ ${#back[@]} -gt 0 ]; then
		say "reinstalling ${back[*]}"
		apt_get install "${apt_install_opts[@]}" --allow-downgrades "${back[@]}" || return 1
	fi
}

# One at a time: the scripts that install packages here and put them back
# would undo each other's work.
lock_machine_packages() {
	mkdir -p "$cachedir/debs"
	exec 7>"$cachedir/debs/machine-packages.lock"
	flock 7
}

# postgresql-common's configuration: upgrading the package replaces and
# removes files of it, which downgrading does not bring back.
pg_common_conf=/etc/postgresql-common

save_pg_common_conf() {
	as_root tar -C / -cf "$1" "${pg_common_conf#/}"
}

restore_pg_common_conf() {
	as_root rm -rf "$pg_common_conf"
	as_root tar -C / -xpf "$1"
}

# While packages are installed, no cluster is created or started: a file
# of ours, read through createcluster.conf's include_dir, keeps
# postgresql-common from creating a "main" cluster, and a policy-rc.d
# (unless the machine has one) keeps invoke-rc.d from starting clusters.
no_main_cluster_conf=$pg_common_conf/createcluster.d/zz-qzws-no-main-cluster.conf
policy_rc=/usr/sbin/policy-rc.d
policy_rc_ours=

guard_installs() {
	as_root mkdir -p "$(dirname "$no_main_cluster_conf")"
	echo "create_main_cluster = false" | as_root tee "$no_main_cluster_conf" >/dev/null
	if [ ! -e "$policy_rc" ]; then
		printf '#!/bin/sh\n# qz_wait_states packaging: start no services\nexit 101\n' |
			as_root tee "$policy_rc" >/dev/null
		as_root chmod 755 "$policy_rc"
		policy_rc_ours=yes
	fi
}

unguard_installs() {
	as_root rm -f "$no_main_cluster_conf"
	if [ -n "$policy_rc_ours" ]; then
		as_root rm -f "$policy_rc"
		policy_rc_ours=
	fi
}

# Start building cache entry $1 (a folder; what it holds is named in $2):
# under its lock, print it and exit if it is complete, else start afresh
# in $work, logging to $log (apt's output too), from time $start.
begin_cached_build() {
	debs=$1
	mkdir -p "$(dirname "$debs")"
	exec 9>"$debs.lock"
	flock 9
	if [ -f "$debs/.complete" ]; then
		echo "$debs"
		exit 0
	fi
	work=$debs.build
	log=$debs.log
	rm -rf "$work" "$debs"
	mkdir -p "$work"
	: >"$log"
	apt_log=$log
	say "building $2 in $work (log: $log)"
	start=$SECONDS
}

# Record the packages named in the arguments and postgresql-common's
# configuration, and put them back when the script exits; $work goes too
# unless the script failed.
guard_machine_packages() {
	lock_machine_packages
	state=$work/packages.state
	conf=$work/postgresql-common.tar
	package_state "$@" >"$state"
	save_pg_common_conf "$conf"
	trap restore_machine_packages EXIT
}

restore_machine_packages() {
	local rc=$?
	restore_packages "$state" || rc=1
	restore_pg_common_conf "$conf" || rc=1
	unguard_installs
	[ $rc != 0 ] || rm -rf "$work"
	exit $rc
}
