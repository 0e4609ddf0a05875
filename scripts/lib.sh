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
