#!/bin/sh
# The C++ sources in the project's format (.clang-format, clang-format 14):
#   scripts/format.sh          formats every .cc and .h in place
#   scripts/format.sh --check  changes nothing; lists what is not formatted
#                              and fails then (the test command runs this)
set -eu
cd "$(dirname "$0")/.."

fmt=clang-format-14
command -v $fmt >/dev/null || { echo "format: $fmt is missing (scripts/deps.sh test installs it)" >&2; exit 1; }

# The sources, wherever they stand but in build directories (no git
# needed: a copy of the tree is checked the same way).
sources() {
	find . \( -name .git -o -type d -name 'build*' \) -prune -o \( -name '*.cc' -o -name '*.h' \) -print | sed 's|^\./||' | sort
}

if [ "${1:-}" = --check ]; then
	bad=$(sources | while read -r f; do
		$fmt --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
	done)
	if [ -n "$bad" ]; then
		echo "format: not formatted (scripts/format.sh formats them):"
		echo "$bad" | sed 's/^/  /'
		exit 1
	fi
	echo "format: every source formatted"
else
	sources | while read -r f; do $fmt -i "$f"; done
fi
