// Subscriptions: a sender port connected to a destination port.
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
// with CUSE_ERR_NO_MEMORY.  Room for every port of 16 full clients, and a
// bound on what one event fans out to and on each subscribe's walk.
constexpr int32_t HRW_SUBS_PER_SIDE = 256;

struct hrw_subscription {
	// The request's defined fields (sender, dest, voices, the defined flag
	// bits, queue); pad and reserved are zero.
	snd_seq_port_subscribe info;
	hrw_tq_link<hrw_subscription> src_link;
	hrw_tq_link<hrw_subscription> dst_link;
	int32_t links;
};

enum class hrw_side { src, dst };

// All of these run with hrw_mtx held.
// 0 when `caller` may connect sender to dest as `req` asks, else
// CUSE_ERR_INVALID (a missing capability or permission).
int hrw_check_subscription(hrw_client *caller, hrw_port *sender, hrw_port *dest,
                           const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
// 0, CUSE_ERR_BUSY (exclusive rule, or the pair is already linked on the
// side) or CUSE_ERR_NO_MEMORY (the side is full).
int hrw_link_subscription(hrw_client *owner, hrw_port *port, hrw_subscription *sub, hrw_side side,
                          bool exclusive, bool announce) HRW_REQUIRES(hrw_mtx);
// Links a new subscription on both sides and announces it: 0,
// CUSE_ERR_NO_MEMORY, or a side's refusal (nothing is left linked then).
int hrw_subscribe(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
                  const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
// Unlinks and frees the subscription `req` names and announces it: 0, or
// CUSE_ERR_NO_DEVICE when there is none.
int hrw_unsubscribe(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
                    const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
// Unlinks and frees every subscription on one side of the port, from the
// other side too, announcing each to the other owner.
void hrw_drop_port_subscriptions(hrw_port *port, hrw_side side) HRW_REQUIRES(hrw_mtx);

// Request bodies (argument buffer already copied in).
int hrw_ioctl_subscribe_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_unsubscribe_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_subscription(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_query_subs(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
