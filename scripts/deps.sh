#!/bin/sh
# Installs the Debian packages a target needs, only those missing.
#   scripts/deps.sh run    what building and running the daemon need
#   scripts/deps.sh test   that, plus what the tests and benchmarks need
#   scripts/deps.sh fuzz   what building and running the fuzz targets need
#
# Several runs may happen at once (make -j, or several checkouts on one
# machine): apt is taken under one lock, and the missing packages are worked
# out again once it is held, so a run that waited installs nothing twice.
# Hand installs during development take the same lock:
#   flock /tmp/harrowd-apt.lock apt-get install -y --no-install-recommends PKG
set -eu

# One package a line, so that lists edited on two branches merge cleanly.
run_pkgs="
make
g++
cmake
ninja-build
pkg-config
libfuse3-dev
fuse3
"
test_pkgs="$run_pkgs
libgtest-dev
libbenchmark-dev
libasound2-dev
alsa-utils
python3
python3-rtmidi
python3-mido
libportmidi-dev
fluidsynth
fluid-soundfont-gm
timidity
util-linux
pmidi
a2jmidid
jackd2
mandoc
mmdebstrap
clang-14
clang-format-14
libclang-rt-14-dev
"
fuzz_pkgs="$run_pkgs
libgtest-dev
clang-14
libclang-rt-14-dev
"

lock=/tmp/harrowd-apt.lock

case "${1:-run}" in
run) want=$run_pkgs ;;
test) want=$test_pkgs ;;
fuzz) want=$fuzz_pkgs ;;
*) echo "usage: $0 run|test|fuzz" >&2; exit 2 ;;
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
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists: without the update nothing has a
# candidate.  The timeout waits for a dpkg lock that apt outside this
# script may hold (unattended upgrades).
apt-get -q -o DPkg::Lock::Timeout=600 update
apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends $missing
