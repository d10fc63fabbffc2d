// Subscriptions: a sender port connected to a destination port (the
// record; route/subscription.h makes and removes them).
//
// One record stands on the sender port's c_src list (through src_link) and on
// the destination port's c_dst list (through dst_link); the two lists own it
// together and whoever takes it off the second list frees it.  `links` counts
// the lists it has been linked on: 2 for a live subscription.  Outside a
// single hold of hrw_mtx no record is ever on just one list.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/list.h"
#include "core/lock.h"

struct hrw_client;
struct hrw_port;
struct hrw_subs_list;

// Subscriptions one port side may hold; the next subscribe is refused
// with hrw_err::no_memory.  Room for every port of a client with all 254,
// and a bound on what one event fans out to and on each subscribe's walk.
constexpr int32_t HRW_SUBS_PER_SIDE = 256;

struct hrw_subscription {
	// The request's defined fields (sender, dest, voices, the defined flag
	// bits, queue); pad and reserved are zero.
	snd_seq_port_subscribe info HRW_GUARDED_BY(hrw_mtx);
	hrw_tq_link<hrw_subscription> src_link HRW_GUARDED_BY(hrw_mtx);
	hrw_tq_link<hrw_subscription> dst_link HRW_GUARDED_BY(hrw_mtx);
	int32_t links HRW_GUARDED_BY(hrw_mtx);
};

enum class hrw_side { src, dst };

// The record after `sub` on the list of the given side.
inline hrw_subscription *
hrw_side_next(const hrw_subscription *sub, hrw_side side)
{
	return side == hrw_side::src ? sub->src_link.next : sub->dst_link.next;
}

inline bool
hrw_same_addr(snd_seq_addr a, snd_seq_addr b)
{
	return a.client == b.client && a.port == b.port;
}
