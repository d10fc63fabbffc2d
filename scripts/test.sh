#!/bin/sh
# The newcomer's second command, and CI's: installs what the tests need
# (make included), builds, and runs every test (make test).
#   sh scripts/test.sh [make variables]
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
exec make --no-print-directory test "$@"
