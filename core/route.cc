/*
 * Takes events without changing or passing them on; an append always returns false.
 */
#include "core/route.h"

#include "frontend/client.h"

void hrw_dispatch_event(hrw_client *, snd_seq_event *) {}
void hrw_deliver_event(hrw_client *, snd_seq_event *, hrw_subscription *) {}
bool hrw_ring_append(hrw_client *, const snd_seq_event *) { return false; }
