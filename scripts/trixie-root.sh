#!/bin/sh
# Makes the Debian 13 (trixie) root in which the integration tests run the
# current distribution's ALSA programs against the daemon, once, and keeps
# it for later runs and other checkouts.
#   scripts/trixie-root.sh [DIR]     default $HRW_TRIXIE_ROOT or
#                                    /var/cache/harrowd/trixie
# The root is built beside DIR and renamed into place when complete, under
# a lock, so that two runs at once build it once and a run that is killed
# half-way leaves no root that looks finished.  The packages come from the
# mirror of this machine's own apt sources.
set -eu

root=${1:-${HRW_TRIXIE_ROOT:-/var/cache/harrowd/trixie}}
# One package a line; a change to the list builds the root again.
pkgs="
alsa-utils
linux-libc-dev
"
want=$(echo $pkgs | tr ' ' ',')
stamp="$root/.harrowd-packages"

[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
	echo "no Debian 13 root at $root (run as root to make it)" >&2
	exit 1
fi
command -v mmdebstrap >/dev/null || "$(dirname "$0")/deps.sh" test

mirror() {
	# deb822 sources first, then the one-line form; the first Debian main
	# archive found (not the security archive) is the machine's mirror.
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -f "$f" ] && sed -n 's/^URIs:[[:space:]]*//p' "$f"
	done | tr ' ' '\n'
	[ -f /etc/apt/sources.list ] &&
		sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' /etc/apt/sources.list
}
url=$(mirror | grep -v -e security -e '^$' | head -n 1)
url=${url:-http://deb.debian.org/debian}

parent=$(dirname "$root")
mkdir -p "$parent"
exec 9>>"$root.lock"
flock 9
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0

# mmdebstrap runs in a mount namespace of its own, so whatever it mounts in
# the new root goes with it, even when it is killed; what a killed run left
# is then plain files, removed here under the lock.
rm -rf "$root".new.*
tmp=$(mktemp -d "$root.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "making the Debian 13 root $root from $url"
unshare --mount --propagation private \
	mmdebstrap --quiet --variant=apt --include="$want" trixie "$tmp" "$url"
echo "$want" >"$tmp/.harrowd-packages"
# The old root is renamed aside before it goes, so that the path always
# names a whole root.
if [ -e "$root" ]; then
	mv "$root" "$tmp.old"
fi
mv "$tmp" "$root"
trap - EXIT
rm -rf "$tmp.old"
