// Queues through the real node: aplaymidi, arecordmidi, rtmidi, removal.
