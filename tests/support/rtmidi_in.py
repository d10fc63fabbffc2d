#!/usr/bin/env python3
# Prints the MIDI messages that arrive at a python-rtmidi input port.
#
# Usage: rtmidi_in.py PORT-SUBSTRING COUNT [TIMEOUT-SECONDS]
# Opens an rtmidi.MidiIn on the ALSA API, connects it to the first port whose
# name contains PORT-SUBSTRING, prints "ready" and then one line per message,
# "msg B0 B1 ... delta SECONDS" (rtmidi's delta time since the previous
# message), until COUNT messages have arrived or the time runs out.  Exit
# status 0 when COUNT messages came, 1 on time-out, 2 when no port matched.
import sys
import time

import rtmidi


def main():
    want = sys.argv[1]
    count = int(sys.argv[2])
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    midi_in = rtmidi.MidiIn(rtmidi.API_LINUX_ALSA, "rtmidi_in")
    ports = midi_in.get_ports()
    index = next((i for i, name in enumerate(ports) if want in name), None)
    if index is None:
        print("no port matching %r in %r" % (want, ports), flush=True)
        return 2
    midi_in.open_port(index, "rtmidi_in")
    print("ready", flush=True)
    seen = 0
    deadline = time.monotonic() + timeout
    while seen < count and time.monotonic() < deadline:
        got = midi_in.get_message()
        if got is None:
            time.sleep(0.001)
            continue
        message, delta = got
        print("msg %s delta %.6f" % (" ".join("%02X" % b for b in message), delta), flush=True)
        seen += 1
    midi_in.close_port()
    return 0 if seen >= count else 1


if __name__ == "__main__":
    sys.exit(main())
