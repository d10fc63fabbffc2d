#!/bin/sh
# Counts the test cases that ran, from the GoogleTest reports that the test
# binaries leave in BUILD/results (unit.xml; integration/, one report per
# test), and prints one line per suite of each build directory and a total.
# Skipped cases are named, so a suite that did not run shows.
#   scripts/test-summary.sh BUILD...
set -eu

total_run=0 total_failed=0 total_skipped=0

# One line per test case of the reports given: its state, then suite.name.
cases_of() {
	awk '
		/<testsuite / { match($0, /name="[^"]*"/); suite = substr($0, RSTART + 6, RLENGTH - 7) }
		/<testcase / {
			match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
			state = $0 ~ /result="skipped"/ ? "skipped" : ($0 ~ /status="run"/ ? "passed" : "notrun")
			if ($0 ~ /\/>[ \t]*$/) { print state, suite "." name; next }
			open = 1; next
		}
		open && /<failure/ { state = "failed" }
		open && /<skipped/ { state = "skipped" }
		open && /<\/testcase>/ { print state, suite "." name; open = 0 }
	' "$@"
}

count() {
	printf '%s\n' "$cases" | grep -c "$1" || true
}

for build in "$@"; do
	suites=$(ls "$build/results" 2>/dev/null | sed 's/\.xml$//')
	if [ -z "$suites" ]; then
		echo "$build: no test reports" >&2
		exit 1
	fi
	for suite in $suites; do
		cases=$(cases_of $(find "$build/results/$suite" "$build/results/$suite.xml" \
			-name '*.xml' 2>/dev/null | sort))
		run=$(count '^passed\|^failed')
		failed=$(count '^failed')
		skipped=$(count '^skipped')
		echo "$build $suite: $run ran, $((run - failed)) passed, $failed failed, $skipped skipped"
		printf '%s\n' "$cases" | sed -n 's/^skipped /  skipped: /p'
		total_run=$((total_run + run))
		total_failed=$((total_failed + failed))
		total_skipped=$((total_skipped + skipped))
	done
done
echo "tests: $((total_run - total_failed)) passed, $total_failed failed, $total_skipped skipped"
