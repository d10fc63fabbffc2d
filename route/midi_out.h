// Delivery to a device client: one event into one MIDI message, written
// with one call.
#pragma once

#include "core/alsa.h"
#include "core/lock.h"

struct hrw_client;

// Longest a message may wait for a device that stops taking bytes.
constexpr int HRW_MIDI_OUT_WAIT_MS = 100;

// hrw_mtx held.  Failures count in origin->event_lost.  Only the first
// message of a stall waits: while the device stays stuck, later messages
// are lost at once, or a steady stream to it would hold hrw_mtx for good.
void hrw_midi_out(hrw_client *origin, hrw_client *client, const snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);
