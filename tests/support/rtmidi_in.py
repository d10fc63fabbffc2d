#!/usr/bin/env python3
# Prints the MIDI messages that arrive at an rtmidi input port.
