#!/bin/sh
# The real daemon's robustness tests, run again and again with other seeds
# until SECONDS have passed, PARALLEL runs at a time:
#   scripts/robust.sh BUILD_DIR SECONDS [PARALLEL]
# BUILD_DIR holds a build of the daemon and the integration tests (make
# robust makes one under AddressSanitizer and UndefinedBehaviorSanitizer).
# A sanitizer report ends the daemon, which fails its test; the first
# failing run stops the loop, and its output is kept in BUILD_DIR.
set -eu
build=$1
seconds=$2
parallel=${3:-4}
end=$(( $(date +%s) + seconds ))
out="$build/robust-runs"
rm -rf "$out"
mkdir -p "$out"

worker() {
	seed=$1
	while [ "$(date +%s)" -lt "$end" ]; do
		if ! HRW_ROBUST_SEED=$seed "$build/harrowd_integration" --gtest_filter='RobustNodeTest.*' \
			> "$out/seed-$seed.log" 2>&1; then
			echo "seed $seed failed: $out/seed-$seed.log"
			return 1
		fi
		rm -f "$out/seed-$seed.log"
		echo "$seed" >> "$out/passed.$1"
		seed=$((seed + parallel))
	done
}

pids=""
i=1
while [ "$i" -le "$parallel" ]; do
	worker "$i" &
	pids="$pids $!"
	i=$((i + 1))
done
status=0
for p in $pids; do
	wait "$p" || status=1
done
runs=$(cat "$out"/passed.* 2>/dev/null | wc -l)
echo "robustness run: $runs passing runs of the RobustNodeTest tests, each with its own seed"
exit $status
