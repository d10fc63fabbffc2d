// Announcements from the system port 0:1.
// All of these run with hrw_mtx held.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/lock.h"

// Sends an announcement from the system announce port 0:1 to its
// subscribers, as any event is routed; `type` and `data` are the caller's.
void hrw_announce(snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);
// An announcement about the address client:port.
void hrw_announce_port(uint8_t type, uint8_t client, uint8_t port) HRW_REQUIRES(hrw_mtx);
// Client start, exit and change carry the client's address with port 0.
inline void
hrw_announce_client(uint8_t type, int32_t client) HRW_REQUIRES(hrw_mtx)
{
	hrw_announce_port(type, static_cast<uint8_t>(client), 0);
}
// Builds an announcement event from the system announce port.
snd_seq_event hrw_announcement(uint8_t type, uint8_t dest_client, uint8_t dest_port);
