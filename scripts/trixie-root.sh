#!/bin/sh
# Makes a Debian 13 (trixie) tree once and keeps it for later runs and
# other checkouts:
#   scripts/trixie-root.sh [DIR]     the root in which the integration tests
#                                    run the current distribution's ALSA
#                                    programs and PipeWire against the
#                                    daemon; default $HRW_TRIXIE_ROOT or
#                                    /var/cache/harrowd/trixie
#   scripts/trixie-root.sh --formatter
#                                    the formatter every release checks the
#                                    sources with (Debian 13's clang-format 19,
#                                    unpacked, run through its own loader by
#                                    scripts/format.sh), in
#                                    /var/cache/harrowd/clang-format-19
# The root is built beside DIR and renamed into place when complete, under
# a lock, so that two runs at once build it once and a run that is killed
# half-way leaves no root that looks finished.  The packages come from the
# mirror of this machine's own apt sources.
set -eu

# One package a line; a change to the list builds the root again.
if [ "${1:-}" = --formatter ]; then
	root=/var/cache/harrowd/clang-format-19
	what="Debian 13's clang-format"
	size=
	# Unpacked only: nothing of it runs at build time.
	variant=extract
	pkgs="
clang-format-19
"
else
	root=${1:-${HRW_TRIXIE_ROOT:-/var/cache/harrowd/trixie}}
	what="the Debian 13 root"
	# What the list comes to, dependencies included, said before the
	# download starts.
	size="about 62 MB to fetch, 220 MB on disk; "
	variant=apt
	pkgs="
alsa-utils
linux-libc-dev
pipewire
pipewire-bin
wireplumber
dbus-daemon
"
fi
want=$(echo $pkgs | tr ' ' ',')
stamp="$root/.harrowd-packages"

[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
	echo "no $what at $root (run as root to make it)" >&2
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
echo "making $what in $root from $url (${size}about a minute)"
unshare --mount --propagation private \
	mmdebstrap --quiet --variant=$variant --include="$want" trixie "$tmp" "$url"
echo "$want" >"$tmp/.harrowd-packages"
# The old root is renamed aside before it goes, so that the path always
# names a whole root.
if [ -e "$root" ]; then
	mv "$root" "$tmp.old"
fi
mv "$tmp" "$root"
trap - EXIT
rm -rf "$tmp.old"
