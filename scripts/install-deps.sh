#!/usr/bin/env bash
# Install the Debian packages that building and testing need.  Asks apt only
# for what is missing, so a second run costs nothing.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

packages=(
	build-essential bison flex perl pkg-config
	libreadline-dev zlib1g-dev
	libpq-dev
	libipc-run-perl libio-pty-perl libxml-parser-perl man-db
	libgtest-dev cmake
	debian-archive-keyring dpkg-dev bzip2 xz-utils ca-certificates
	rsync
	"$@"
)

missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

say "installing: ${missing[*]}"
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
