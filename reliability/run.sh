#!/usr/bin/env bash
# The reliability suite: load, faults and damaged input on the assert-enabled
# patched server, then a table of what was tried and what held.
#
# Usage: reliability/run.sh [--short|--long] [--exec-backend|--no-exec-backend]
#                           [test files...]
#   --short         the bounded form that CI runs (default)
#   --long          a soak: more sessions, waits, crashes and fuzzed files,
#                   and PostgreSQL's own regression and isolation suites
#   --exec-backend  also on a server that starts its children by executing
#                   the server anew, with the module's own tests there too
#                   (the default of --long)
#   test files      a subset, e.g. t/005_bad_input.pl
#
# It runs on a copy of the checkout in the cache, as root as the unprivileged
# user "qzws", like scripts/test.sh.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

form=short
exec_backend=
tests=()
inner=no
while [ $# -gt 0 ]; do
	case $1 in
	--inner) inner=yes ;;
	--short) form=short ;;
	--long) form=long ;;
	--exec-backend) exec_backend=yes ;;
	--no-exec-backend) exec_backend=no ;;
	-*) die "unknown option $1" ;;
	*) tests+=("$1") ;;
	esac
	shift
done
[ -n "$exec_backend" ] || { [ $form = long ] && exec_backend=yes || exec_backend=no; }

if [ $inner = no ]; then
	"$topdir/scripts/install-deps.sh"
	debug_server=$("$topdir/scripts/build-server.sh" debug)
	eb_server=
	[ $exec_backend = yes ] && eb_server=$("$topdir/scripts/build-server.sh" exec-backend)
	# PostgreSQL's own regression and isolation suites for each server, for
	# t/007_pg_suites.pl, which picks the tree made for the server it runs on.
	if [ $form = long ]; then
		QZWS_PG_SUITES=$("$topdir/scripts/build-pg-suites.sh" debug)
		[ $exec_backend = yes ] &&
			QZWS_PG_SUITES+=:$("$topdir/scripts/build-pg-suites.sh" exec-backend)
		export QZWS_PG_SUITES
	fi

	args=(--inner --$form)
	[ $exec_backend = yes ] && args+=(--exec-backend) || args+=(--no-exec-backend)
	stage=$(stage_checkout)
	run_staged env QZWS_DEBUG_SERVER="$debug_server" QZWS_EB_SERVER="$eb_server" \
		"$stage/reliability/run.sh" "${args[@]}" ${tests[@]+"${tests[@]}"}
fi

results=$topdir/build/reliability-results.tsv
mkdir -p "$topdir/build"
: >"$results"
status=0
started=$(date +%s)

# Install the module into a copy of the given server and run the suite
# there; on the exec-backend server, the module's own tests as well.
run_on() {
	local flavour=$1
	export QZWS_SERVER=$2
	say "== $flavour server: $QZWS_SERVER"
	install_server_and_module

	if [ "$flavour" = exec-backend ]; then
		local t0=$SECONDS held=held
		say "== the module's regression and TAP tests on the $flavour server"
		if ! make -s -C "$topdir/contrib/qz_wait_states" "${make_pg[@]}" installcheck TEMP_INSTANCE=1 TAP_TESTS=; then
			held=FAILED
			status=1
			[ -f "$topdir/contrib/qz_wait_states/regression.diffs" ] &&
				cat "$topdir/contrib/qz_wait_states/regression.diffs"
		fi
		if compgen -G "$topdir/contrib/qz_wait_states/t/*.pl" >/dev/null &&
			! make -s -C "$topdir/contrib/qz_wait_states" "${make_pg[@]}" installcheck REGRESS= PROVE_FLAGS=--timer; then
			held=FAILED
			status=1
		fi
		printf '%s\t%s\t%s\t%s\t%s\n' "$flavour" "module tests" \
			"regression and TAP tests of the module" "$((SECONDS - t0)) s" "$held" >>"$results"
	fi

	say "== reliability suite ($form form) on the $flavour server"
	QZWS_REL_FORM=$form QZWS_REL_FLAVOUR=$flavour QZWS_REL_RESULTS=$results \
		make -s -C "$topdir/reliability" "${make_pg[@]}" installcheck PROVE_FLAGS=--timer \
		${tests[@]+PROVE_TESTS="${tests[*]}"} || status=1
}

run_on debug "$QZWS_DEBUG_SERVER"
[ $exec_backend = yes ] && run_on exec-backend "$QZWS_EB_SERVER"

echo
echo "Reliability suite, $form form, $(($(date +%s) - started)) s:"
{
	printf 'server\tarea\twhat was tried\tfigures\tresult\n'
	cat "$results"
} | column -t -s $'\t'
[ $status = 0 ] && echo "all held" || echo "SOMETHING FAILED: see above and the logs in $topdir/reliability/tmp_check/log"
exit $status
