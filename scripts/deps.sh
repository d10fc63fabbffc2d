#!/bin/sh
# Installs the Debian packages a target needs, only those missing.
#   scripts/deps.sh run    what building and running the daemon need, and
#                          aconnect and the other programs to try it with
#   scripts/deps.sh test   that, plus what the tests and benchmarks need
#   scripts/deps.sh fuzz   what building and running the fuzz targets need
#   scripts/deps.sh clang  prints the clang version that builds the
#                          ThreadSanitizer and fuzz targets here
#
# Debian 12 and 13 are both served: what differs between them (the clang
# versions, where jack_wait lives) is chosen by /etc/os-release.  The
# formatter is the same on both: scripts/format.sh brings its own.
#
# Several runs may happen at once (make -j, or several checkouts on one
# machine): apt is taken under one lock, and the missing packages are worked
# out again once it is held, so a run that waited installs nothing twice.
# Hand installs during development take the same lock:
#   flock /tmp/harrowd-apt.lock apt-get install -y --no-install-recommends PKG
set -eu

release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
# Debian 12 has clang 13 to 16, Debian 13 has 17 to 19; testing and
# unstable (no VERSION_ID) take the newest that Debian 13 has.
case "$release" in
12) clang=14 jack_tools= ;;
# jack_wait left jackd2 for a package of its own after Debian 12.
*) clang=19 jack_tools=jack-example-tools ;;
esac

# One package a line, so that lists edited on two branches merge cleanly.
run_pkgs="
make
g++
cmake
ninja-build
pkg-config
libfuse3-dev
fuse3
alsa-utils
"
test_pkgs="$run_pkgs
libgtest-dev
libbenchmark-dev
libasound2-dev
python3
python3-rtmidi
python3-mido
libportmidi-dev
fluidsynth
timgm6mb-soundfont
timidity
util-linux
pmidi
a2jmidid
jackd2
$jack_tools
mandoc
systemd
pipewire
pipewire-bin
wireplumber
dbus-daemon
mmdebstrap
clang-$clang
libclang-rt-$clang-dev
muse
drumstick-tools
xvfb
"
fuzz_pkgs="$run_pkgs
libgtest-dev
clang-$clang
libclang-rt-$clang-dev
"

lock=/tmp/harrowd-apt.lock

target=${1:-run}
case "$target" in
run) want=$run_pkgs ;;
test) want=$test_pkgs ;;
fuzz) want=$fuzz_pkgs ;;
clang) echo "$clang"; exit 0 ;;
*) echo "usage: $0 run|test|fuzz|clang" >&2; exit 2 ;;
esac

missing_pkgs() {
	for p in $want; do
		if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
			printf ' %s' "$p"
		fi
	done
}

missing=$(missing_pkgs)
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
	echo "missing packages:$missing (run as root to install them)" >&2
	exit 1
fi

exec 9>>"$lock"
flock 9
missing=$(missing_pkgs)
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists: without the update nothing has a
# candidate.  The timeout waits for a dpkg lock that apt outside this
# script may hold (unattended upgrades).
echo "deps: updating the package lists"
apt-get -qq -o DPkg::Lock::Timeout=600 update
# What it comes to, dependencies included, before anything is fetched.
set -- $missing
echo "deps: installing $# packages for '$target':$missing"
apt-get install --assume-no --no-install-recommends $missing 2>/dev/null |
	sed -n 's/^\([0-9]* upgraded, [0-9]* newly installed\).*/\1/p; /^Need to get/p; /^After this operation/p' |
	sed 's/^/deps: /'
apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends $missing
