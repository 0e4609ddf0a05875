# Helpers of the packaging scripts; sourced after scripts/lib.sh.
#
# Everything is built and tested in chroots made by mmdebstrap from
# Debian's own packages, from the mirror that this machine's apt sources
# name: the machine itself gets nothing but mmdebstrap, and its packages,
# libpq, postgresql-common and services are never touched.  A chroot runs
# in its own mount and process namespaces, so that its mounts and its
# processes (a test cluster, say) end with it, even when a script is killed.

# The distribution the packages are built for: this machine's (Debian 12).
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

# The apt sources of the chroots: the machine's Debian mirror and security
# archive (deb822 .sources files and one-line .list files), main only.
debian_sources() {
	local f uris
	uris=$(
		for f in /etc/apt/sources.list.d/*.sources; do
			[ -r "$f" ] || continue
			awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$f"
		done
		for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
			[ -r "$f" ] || continue
			awk '$1 == "deb" {
				for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break }
			}' "$f"
		done
	)
	local mirror security
	mirror=$(grep '/debian/\?$' <<<"$uris" | head -n 1 || true)
	security=$(grep '/debian-security/\?$' <<<"$uris" | head -n 1 || true)
	[ -n "$mirror" ] || die "no Debian mirror found in this machine's apt sources"
	echo "deb $mirror $suite main"
	echo "deb $mirror $suite-updates main"
	[ -z "$security" ] || echo "deb $security $suite-security main"
}

# the one package that building and testing add to this machine
if ! command -v mmdebstrap >/dev/null; then
	say "installing mmdebstrap"
	as_root apt-get update -qq
	as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
		mmdebstrap >&2
fi

chrootdir=$cachedir/chroot
# .debs that apt fetched in the chroots, shared between them as hard links
debcache=$chrootdir/archives

# Print the path of a chroot tarball of variant $1 with the packages of the
# comma-separated list $2, made by mmdebstrap unless cached; $3 (optional)
# names a customize hook (a shell command run as the chroot is finished,
# with the chroot's path in $1).  The cache key is all of that, the sources
# and mmdebstrap's version; apt's lists are refreshed inside at each use.
chroot_tarball() {
	local variant=$1 include=$2 hook=${3:-} key tarball sources
	sources=$(debian_sources)
	key=$(printf '%s\n' "$variant" "$include" "$hook" "$sources" \
		"$(dpkg-query -W -f='${Version}' mmdebstrap)" | sha256sum | cut -c1-16)
	tarball=$chrootdir/$variant-$key.tar
	mkdir -p "$chrootdir" "$debcache"
	(
		flock 8
		[ -f "$tarball" ] && exit 0
		say "making a $suite chroot ($variant${include:+ with $include}) in $tarball"
		local args=(--mode=root --variant="$variant" --aptopt='Acquire::Languages "none"'
			--setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"; cp -l $debcache/*.deb \"\$1/var/cache/apt/archives/\" 2>/dev/null || true"
			--customize-hook="cp -ln \"\$1\"/var/cache/apt/archives/*.deb $debcache/ 2>/dev/null || true")
		[ -z "$include" ] || args+=(--include="$include")
		[ -z "$hook" ] || args+=(--customize-hook="$hook")
		args+=(--customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb')
		mapfile -t src <<<"$sources"
		rm -rf "$tarball.new.tar"
		mmdebstrap "${args[@]}" "$suite" "$tarball.new.tar" "${src[@]}" >"$tarball.log" 2>&1 ||
			{ tail -n 30 "$tarball.log" >&2; die "mmdebstrap failed; see $tarball.log"; }
		mv "$tarball.new.tar" "$tarball"
	) 8>"$tarball.lock" || exit 1
	echo "$tarball"
}

# Unpack chroot tarball $1 into the new folder $2.
chroot_unpack() {
	rm -rf "$2"
	mkdir -p "$2"
	tar -C "$2" -xf "$1"
}

# Run command $2... in the chroot in folder $1, in namespaces of its own,
# with /proc, /dev and the shared .deb cache; its output is the command's.
chroot_run() {
	local dir=$1
	shift
	cp -l "$debcache"/*.deb "$dir/var/cache/apt/archives/" 2>/dev/null || true
	local rc=0
	unshare --mount --pid --fork --propagation private /bin/sh -c '
		d=$1; shift
		mount -t proc proc "$d/proc" && mount --rbind /dev "$d/dev" &&
			mount -t tmpfs -o mode=1777 tmpfs "$d/dev/shm" || exit 1
		exec chroot "$d" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
			HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' \
		sh "$dir" "$@" || rc=$?
	cp -ln "$dir"/var/cache/apt/archives/*.deb "$debcache/" 2>/dev/null || true
	return $rc
}

# Run bash script text $2 in the chroot in folder $1, with the variables
# named in $3... set to their values here.
chroot_script() {
	local dir=$1 text=$2 v
	shift 2
	{
		echo 'set -euo pipefail'
		for v in "$@"; do printf '%s=%q\n' "$v" "${!v}"; done
		printf '%s\n' "$text"
	} >"$dir/tmp/script.sh"
	chroot_run "$dir" /bin/bash /tmp/script.sh
}

# Start building cache entry $1 (a folder; what it holds is named in $2):
# under its lock, print it and exit if it is complete, else start afresh
# in $work, logging to $log, from time $start.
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
	rm -rf "$work" "$debs" "$debs.new"
	mkdir -p "$work"
	: >"$log"
	say "building $2 in $work (log: $log)"
	start=$SECONDS
	trap 'rc=$?; [ $rc != 0 ] || rm -rf "$work"; exit $rc' EXIT
}

# Move the results in folder $1 into the cache entry $debs, and mark it
# complete: each .changes file there and the files it names (.deb,
# .buildinfo, .dsc and the source's files).
finish_cached_build() {
	local c
	mkdir "$debs.new"
	for c in "$1"/*.changes; do
		changes_files "$c" | (cd "$1" && xargs -r cp -l -t "$debs.new")
		cp "$c" "$debs.new/"
	done
	touch "$debs.new/.complete"
	mv "$debs.new" "$debs"
}

# The files that .changes file $1 names
changes_files() {
	awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f && NF == 5 { print $5 }' "$1"
}

# The Maintainer of what is built: the builder, as Debian's tools take it
# from DEBFULLNAME and DEBEMAIL (or NAME and EMAIL; without a name, the
# user's full name in the password database, unless that is root); the
# project's placeholder only when no address is set.
builder_maintainer() {
	local name=${DEBFULLNAME:-${NAME:-}} email=${DEBEMAIL:-${EMAIL:-}}
	# DEBEMAIL may hold both: "Name <address>"
	if [[ $email =~ ^(.*[^ ])\ *\<(.*)\>$ ]]; then
		[ -n "$name" ] || name=${BASH_REMATCH[1]}
		email=${BASH_REMATCH[2]}
	fi
	if [ -n "$email" ]; then
		[ -n "$name" ] || name=$(getent passwd "$(id -un)" | cut -d: -f5 | cut -d, -f1)
		# lintian rejects root as a maintainer's name
		case "$name" in
		"" | root) die "DEBEMAIL is $email, but no name goes with it: set DEBFULLNAME too" ;;
		esac
		echo "$name <$email>"
	else
		echo "qz_wait_states developers <dev@qz.invalid>"
	fi
}

# Print the path of the secret key that signs the repository: the file
# that QZWS_SIGNING_KEY names, or the cache's, made at the first build in a
# chroot of tarball $1 (with gnupg): an Ed25519 signing key of the builder,
# without passphrase, readable by root only.
signing_key() {
	if [ -n "${QZWS_SIGNING_KEY:-}" ]; then
		[ -r "$QZWS_SIGNING_KEY" ] || die "QZWS_SIGNING_KEY: cannot read $QZWS_SIGNING_KEY"
		echo "$QZWS_SIGNING_KEY"
		return
	fi
	local dir=$cachedir/signing-key root
	(
		umask 077
		mkdir -p "$dir"
		flock 8
		[ -s "$dir/secret.asc" ] && exit 0
		say "making the repository's signing key in $dir/secret.asc"
		root=$chrootdir/key-$$
		chroot_unpack "$1" "$root"
		uid="qz_wait_states packages on $(hostname -f 2>/dev/null || hostname) <$(builder_maintainer | sed 's/.*<\(.*\)>$/\1/')>"
		chroot_script "$root" '
export GNUPGHOME=$(mktemp -d)
gpg --batch --quiet --passphrase "" --quick-gen-key "$uid" ed25519 sign never
gpg --batch --armor --export-secret-keys >/tmp/secret.asc
' uid >&2 || { rm -rf "$root"; die "making the signing key failed"; }
		cp "$root/tmp/secret.asc" "$dir/secret.asc.new"
		mv "$dir/secret.asc.new" "$dir/secret.asc"
		rm -rf "$root"
	) 8>"$cachedir/signing-key.lock" || exit 1
	echo "$dir/secret.asc"
}

# Print the fingerprint of the (first) key in keyring file $1, if this
# machine has gpg, with a keyring folder of its own that it then deletes.
key_fingerprint() {
	command -v gpg >/dev/null || return 0
	local home
	home=$(mktemp -d)
	GNUPGHOME=$home gpg --show-keys --with-colons "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
	rm -rf "$home"
}

# The chroot script (bash, in /repo, the secret key in /tmp/secret.asc)
# that indexes and signs the repository of the .deb and source files
# there: Packages without the packages whose names match the regular
# expression $skip, Sources, Release (Origin and Label qz_wait_states,
# Suite $suite-qzws), InRelease and Release.gpg, and the public key as
# qz_wait_states.gpg.
repo_index_script='
cd /repo
# (its warnings about override files, which a flat repository has none of,
# are kept out of sight unless it fails)
ftp() { apt-ftparchive "$@" 2>/tmp/ftparchive.log || { cat /tmp/ftparchive.log >&2; return 1; }; }
ftp packages . | awk -v skip="^($skip)\$" -v RS= -v ORS="\n\n" \
	"{ split(\$0, l, \"\\n\"); sub(/^Package: /, \"\", l[1]); if (l[1] !~ skip) print }" >Packages
gzip -9nkf Packages
ftp sources . >Sources
gzip -9nkf Sources
# written aside, so that it does not list itself
ftp -o APT::FTPArchive::Release::Origin=qz_wait_states \
	-o APT::FTPArchive::Release::Label=qz_wait_states \
	-o APT::FTPArchive::Release::Suite=$suite-qzws \
	-o APT::FTPArchive::Release::Codename=$suite-qzws \
	-o "APT::FTPArchive::Release::Description=PostgreSQL 18 with qz_wait_states for Debian 12" \
	release . >/tmp/Release
mv /tmp/Release Release
export GNUPGHOME=$(mktemp -d)
gpg --batch --quiet --import /tmp/secret.asc
gpg --batch --yes --export >qz_wait_states.gpg
gpg --batch --yes --clearsign --digest-algo SHA512 -o InRelease Release
gpg --batch --yes --detach-sign --digest-algo SHA512 -o Release.gpg Release
rm -f /tmp/secret.asc
'

# Write the apt pin of the repository into file $1: its packages stay the
# candidates even where another source has a higher version, so that a
# stock postgresql-18 (of a backport, say) does not replace the patched
# one; below 1000, so that apt never downgrades to them on its own.
write_pin() {
	cat >"$1" <<'PIN'
# The packages of the qz_wait_states repository come before any other
# source's versions: a stock postgresql-18 or libpq5 of a higher version
# would replace the patched server, and the module would time nothing.
Package: *
Pin: release o=qz_wait_states
Pin-Priority: 900
PIN
}
