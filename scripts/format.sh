#!/bin/sh
# The C++ sources in the project's format (.clang-format, clang-format 14):
#   scripts/format.sh          formats every tracked .cc and .h in place
#   scripts/format.sh --check  changes nothing; lists what is not formatted
#                              and fails then (the test command runs this)
set -eu
cd "$(dirname "$0")/.."

fmt=clang-format-14
command -v $fmt >/dev/null || { echo "format: $fmt is missing (scripts/deps.sh test installs it)" >&2; exit 1; }

if [ "${1:-}" = --check ]; then
	bad=$(git ls-files '*.cc' '*.h' | while read -r f; do
		$fmt --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
	done)
	if [ -n "$bad" ]; then
		echo "format: not formatted (scripts/format.sh formats them):"
		echo "$bad" | sed 's/^/  /'
		exit 1
	fi
	echo "format: every source formatted"
else
	git ls-files -z '*.cc' '*.h' | xargs -0 $fmt -i
fi
