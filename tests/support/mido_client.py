#!/usr/bin/python3
# A mido client on the rtmidi backend (Debian's python3-mido), as programs
# written with mido use the sequencer.
#
# Usage:
#   mido_client.py list
#       one line per port: "in NAME" or "out NAME"
#   mido_client.py send PORT-SUBSTRING HEX...
#       opens the first output port whose name contains PORT-SUBSTRING and
#       sends each message, given as hex bytes joined by commas
#       ("90,3C,64", "F0,7D,01,F7"); prints "sent N"
#   mido_client.py recv PORT-SUBSTRING COUNT [TIMEOUT-SECONDS]
#       opens the first such input port, prints "ready", then one line per
#       message, "msg B0 B1 ...", until COUNT came or the time ran out
#   mido_client.py echo NAME COUNT [TIMEOUT-SECONDS]
#       opens the virtual ports NAME-in and NAME-out (of the clients
#       "RtMidiIn Client" and "RtMidiOut Client"), prints "ready", then sends
#       each message that arrives at NAME-in out of NAME-out and prints it
#       as recv does, until COUNT came or the time ran out
# Exit status 0 on success, 1 on time-out, 2 when no port matched.
import sys
import time

import mido


def find(names, want):
    return next((n for n in names if want in n), None)


def hexline(message):
    return " ".join("%02X" % b for b in message.bytes())


def main():
    mido.set_backend("mido.backends.rtmidi/LINUX_ALSA")
    cmd = sys.argv[1]
    if cmd == "list":
        for name in mido.get_input_names():
            print("in %s" % name)
        for name in mido.get_output_names():
            print("out %s" % name)
        return 0
    want = sys.argv[2]
    if cmd == "send":
        name = find(mido.get_output_names(), want)
        if name is None:
            print("no output port matching %r" % want, flush=True)
            return 2
        with mido.open_output(name) as out:
            for arg in sys.argv[3:]:
                out.send(mido.Message.from_bytes([int(b, 16) for b in arg.split(",")]))
        print("sent %d" % (len(sys.argv) - 3), flush=True)
        return 0
    if cmd in ("recv", "echo"):
        count = int(sys.argv[3])
        timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
        if cmd == "echo":
            port = mido.open_input(want + "-in", virtual=True)
            out = mido.open_output(want + "-out", virtual=True)
        else:
            name = find(mido.get_input_names(), want)
            if name is None:
                print("no input port matching %r" % want, flush=True)
                return 2
            port, out = mido.open_input(name), None
        print("ready", flush=True)
        seen = 0
        deadline = time.monotonic() + timeout
        while seen < count and time.monotonic() < deadline:
            message = port.poll()
            if message is None:
                time.sleep(0.001)
                continue
            if out is not None:
                out.send(message)
            print("msg %s" % hexline(message), flush=True)
            seen += 1
        port.close()
        if out is not None:
            out.close()
        return 0 if seen >= count else 1
    print("usage: mido_client.py list | send PORT HEX... | recv|echo PORT COUNT [TIMEOUT]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
