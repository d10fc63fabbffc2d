// Making and removing subscriptions, with the announcements of each change.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/error.h"
#include "core/lock.h"
#include "core/subscription.h"

struct hrw_client;
struct hrw_port;

// All of these run with hrw_mtx held.
// hrw_err::none when `caller` may connect sender to dest as `req` asks, else
// hrw_err::invalid (a missing capability or permission).
hrw_err hrw_check_subscription(hrw_client *caller, hrw_port *sender, hrw_port *dest, const snd_seq_port_subscribe *req)
	HRW_REQUIRES(hrw_mtx);
// hrw_err::none, hrw_err::busy (exclusive rule, or the pair is already linked on the
// side) or hrw_err::no_memory (the side is full, or on a System port the
// far client holds its share of it).
hrw_err hrw_link_subscription(hrw_client *owner, hrw_port *port, hrw_subscription *sub, hrw_side side, bool exclusive,
                              bool announce) HRW_REQUIRES(hrw_mtx);
// Links a new subscription on both sides and announces it: hrw_err::none,
// hrw_err::no_memory, hrw_err::permission (exclusive with a System port at
// either end), or a side's refusal (nothing is left linked then).
hrw_err hrw_subscribe(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
                      const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
// Unlinks and frees the subscription `req` names and announces it: hrw_err::none, or
// hrw_err::no_device when there is none.
hrw_err hrw_unsubscribe(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
                        const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
// Unlinks and frees every subscription on one side of the port, from the
// other side too, announcing each to the other owner.
void hrw_drop_port_subscriptions(hrw_port *port, hrw_side side) HRW_REQUIRES(hrw_mtx);

// The subscribe and unsubscribe requests: both ends must exist and the
// permission rule allow the pair; then hrw_subscribe or hrw_unsubscribe,
// and on success the announcement from 0:1.  hrw_err::none or the first refusal's code
// (hrw_err::no_device for a missing end).
hrw_err hrw_subscribe_request(hrw_client *caller, const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
hrw_err hrw_unsubscribe_request(hrw_client *caller, const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx);
