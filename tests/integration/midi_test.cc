// MIDI devices through the real node: fake devices, hot-plug, ALSA programs.
