#!/bin/sh
# The C++ sources in the project's format (.clang-format, clang-format 19):
#   scripts/format.sh          formats every .cc and .h in place
#   scripts/format.sh --check  changes nothing; lists what is not formatted
#                              and fails then (the test command runs this)
set -eu
cd "$(dirname "$0")/.."
mode=${1:-}

# One formatter whatever the release, so that every machine gives the same
# verdict: Debian 13's clang-format 19, unpacked by scripts/trixie-root.sh
# and run through the loader and libraries it came with (no root needed
# once it is there).  Debian 12 has no clang-format that Debian 13 has.
tree=/var/cache/harrowd/clang-format-19
[ -x $tree/usr/lib/llvm-19/bin/clang-format ] || sh scripts/trixie-root.sh --formatter >&2
libs=$tree/usr/lib/x86_64-linux-gnu
set -- "$libs/ld-linux-x86-64.so.2" --library-path "$libs" $tree/usr/lib/llvm-19/bin/clang-format
version=$("$@" --version) || { echo "format: $tree/usr/lib/llvm-19/bin/clang-format does not run" >&2; exit 1; }

# The sources, wherever they stand but in build directories (no git
# needed: a copy of the tree is checked the same way).
sources() {
	find . \( -name .git -o -type d -name 'build*' \) -prune -o \( -name '*.cc' -o -name '*.h' \) -print | sed 's|^\./||' | sort
}

if [ "$mode" = --check ]; then
	echo "format: checking every source with ${version#*Debian }"
	# Files in batches on every core; each one not formatted is named in
	# the warnings ("FILE:LINE:COL: error: code should be clang-formatted").
	bad=$(sources | xargs -P "$(nproc)" -n 16 "$@" --dry-run -Werror 2>&1 |
		sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
	if [ -n "$bad" ]; then
		echo "format: not formatted (scripts/format.sh formats them):"
		echo "$bad" | sed 's/^/  /'
		exit 1
	fi
	echo "format: every source formatted"
else
	sources | xargs -P "$(nproc)" -n 16 "$@" -i
fi
