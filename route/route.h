// Routing: from a sending port to its subscribers (or back to the sender for
// an echo), and delivery of one event into one destination.  Both run with
// hrw_mtx held, never release it, never allocate and report nothing: what
// cannot be delivered is dropped, and only full rings and failed device
// writes are counted, in the event_lost of the client delivered for.
#pragma once

#include "core/alsa.h"
#include "core/lock.h"

struct hrw_client;
struct hrw_subscription;

// `client` is the sender; its number equals ev->source.client.  `dest`
// chooses the destinations: 254 the source port's subscribers, 255 every
// other client, 0:0 queue control, anything else one client; port 255 all
// ports of a client.
void hrw_dispatch_event(hrw_client *client, snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);

// Queue control by an event addressed to 0:0 (route/control.h), and what
// it did told from 0:0 to that port's subscribers.
void hrw_steer_queue(const snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);

// Routes `n` events of `client` as hrw_dispatch_event would, one after the
// other, where the caller has found each of them plain: classic and of
// fixed length, for direct delivery to the subscribers of one source port
// (the same for all), and of no type that routing treats apart (echo, a
// note with duration).  The subscribers are looked up once for the run;
// what the events' `dest` holds afterwards is not to be relied on.
void hrw_dispatch_run(hrw_client *client, snd_seq_event *evs, int n) HRW_REQUIRES(hrw_mtx);

// `origin` is charged for a full ring; `sub` is null for announcements.
// Stamping is done on a private copy: *ev is left as it came in.
void hrw_deliver_event(hrw_client *origin, snd_seq_event *ev, hrw_subscription *sub) HRW_REQUIRES(hrw_mtx);

// Frees what the client's UMP SysEx gathering holds; when it goes.
void hrw_sysex_forget(hrw_client *c) HRW_REQUIRES(hrw_mtx);

// After the client's MIDI version (or its no-conversion filter) changed:
// each event waiting in its ring stays when delivery would now give it as
// it stands, and is dropped otherwise (a UMP packet for a classic reader, a
// classic note for a UMP one, MIDI 1.0 packets for a MIDI 2.0 reader),
// counted lost to its sender; the reader learns of it as of an overflow.
void hrw_ring_reform(hrw_client *c) HRW_REQUIRES(hrw_mtx);
