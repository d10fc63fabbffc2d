#!/bin/sh
# Installs the Debian packages a target needs, only those missing.
#   scripts/deps.sh run    what building and running the daemon need
#   scripts/deps.sh test   that, plus what the tests and benchmarks need
#   scripts/deps.sh fuzz   what building and running the fuzz targets need
set -eu

run_pkgs="g++ cmake ninja-build pkg-config libfuse3-dev fuse3"
test_pkgs="$run_pkgs libgtest-dev libbenchmark-dev libasound2-dev alsa-utils python3 python3-rtmidi util-linux"
fuzz_pkgs="$run_pkgs libgtest-dev clang-14 libclang-rt-14-dev"

case "${1:-run}" in
run) want=$run_pkgs ;;
test) want=$test_pkgs ;;
fuzz) want=$fuzz_pkgs ;;
*) echo "usage: $0 run|test|fuzz" >&2; exit 2 ;;
esac

missing=""
for p in $want; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
		missing="$missing $p"
	fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
	echo "missing packages:$missing (run as root to install them)" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
