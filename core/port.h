// Ports: the addressable end points of a client, at most HRW_MAX_PORTS
// (254) per client, numbered 0..253, kept on the owner's `ports` list in
// creation order and in its `port_of` table by number.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/client.h"
#include "core/limits.h"
#include "core/list.h"
#include "core/lock.h"
#include "core/subscription.h"

struct hrw_client;

// One side of a port: the subscriptions in which it is the sender (c_src,
// chained through src_link) or the destination (c_dst, through dst_link).
struct hrw_subs_list {
	hrw_tq_head<hrw_subscription> head HRW_GUARDED_BY(hrw_mtx);
	int32_t count HRW_GUARDED_BY(hrw_mtx);
	uint8_t exclusive HRW_GUARDED_BY(hrw_mtx);  // bit 0: an exclusive subscription holds this side
};

struct hrw_port {
	snd_seq_addr addr HRW_GUARDED_BY(hrw_mtx);
	char name[64] HRW_GUARDED_BY(hrw_mtx);
	hrw_tq_link<hrw_port> link HRW_GUARDED_BY(hrw_mtx);
	hrw_subs_list c_src HRW_GUARDED_BY(hrw_mtx);
	hrw_subs_list c_dst HRW_GUARDED_BY(hrw_mtx);
	uint8_t ts_flags HRW_GUARDED_BY(hrw_mtx);  // bit 0: stamp deliveries with queue ts_queue; bit 1: real time
	int32_t ts_queue HRW_GUARDED_BY(hrw_mtx);
	uint32_t capability HRW_GUARDED_BY(hrw_mtx);
	uint32_t type HRW_GUARDED_BY(hrw_mtx);
	int32_t midi_channels HRW_GUARDED_BY(hrw_mtx);
	int32_t midi_voices HRW_GUARDED_BY(hrw_mtx);
	int32_t synth_voices HRW_GUARDED_BY(hrw_mtx);
	// UMP: kept for clients of protocol 1.0.3 and later.
	uint8_t direction HRW_GUARDED_BY(hrw_mtx);   // SNDRV_SEQ_PORT_DIR_*
	uint8_t ump_group HRW_GUARDED_BY(hrw_mtx);   // 0 the whole endpoint, 1..16 that group
	uint32_t ump_flags HRW_GUARDED_BY(hrw_mtx);  // SNDRV_SEQ_PORT_FLG_IS_MIDI1 or 0
};

// One side of the port.
inline hrw_subs_list &
hrw_side_list(hrw_port *port, hrw_side side)
{
	return side == hrw_side::src ? port->c_src : port->c_dst;
}

constexpr uint8_t HRW_TS_ON = 1 << 0;
constexpr uint8_t HRW_TS_REAL = 1 << 1;

// All of these run with hrw_mtx held.
// `number` < 0 chooses the smallest free number.  Null when refused.
hrw_port *hrw_create_port(hrw_client *client, int32_t number) HRW_REQUIRES(hrw_mtx);
// The port's record as programs read it, and the fields they may set.
void hrw_port_to_info(const hrw_port *port, snd_seq_port_info *info) HRW_REQUIRES(hrw_mtx);
void hrw_port_from_info(hrw_port *port, const snd_seq_port_info *info) HRW_REQUIRES(hrw_mtx);
// The UMP fields, which older protocols keep as reserved bytes.
void hrw_port_ump_to_info(const hrw_port *port, snd_seq_port_info *info) HRW_REQUIRES(hrw_mtx);
void hrw_port_ump_from_info(hrw_port *port, const snd_seq_port_info *info) HRW_REQUIRES(hrw_mtx);

// The client's port numbered `number`, or null.
inline hrw_port *
hrw_find_port(hrw_client *client, int number) HRW_REQUIRES(hrw_mtx)
{
	return number >= 0 && number < HRW_MAX_PORTS ? client->port_of[number] : nullptr;
}
// The port at `addr`, with its owner (or null) in *owner; null when either
// is missing.
hrw_port *hrw_port_at(snd_seq_addr addr, hrw_client **owner) HRW_REQUIRES(hrw_mtx);

// Empties one side of a new port.
void hrw_subs_list_init(hrw_subs_list *side) HRW_REQUIRES(hrw_mtx);
