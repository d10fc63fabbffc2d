#!/bin/sh
# The newcomer's first command: installs what building and running need
# (make included), builds, and starts the daemon looking for the ALSA raw
# MIDI nodes, as the service does, with the options given besides.
#   sh scripts/run.sh [harrowd options]
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh run
make --no-print-directory build
exec ./"${BUILD:-build}"/harrowd -F /dev/snd/midiC "$@"
