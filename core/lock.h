// The one lock of the sequencer and the condition variable bound to it.
//
// hrw_mtx guards all sequencer state: the client list and every client with
// its ports, subscriptions, ring and counters, the queue table with its
// scheduled events, and the cached clock.  It is released only around copies
// to and from a client, around waits and sleeps, and around the input
// thread's poll.  hrw_cv (CLOCK_MONOTONIC) is broadcast whenever an event
// enters an input ring, a client opens, a device client appears, and on
// SIGHUP; each broadcast is followed by cuse_poll_wakeup.
#pragma once

#include <pthread.h>

extern pthread_mutex_t hrw_mtx;
extern pthread_cond_t hrw_cv;

// Sets up hrw_mtx with default attributes and hrw_cv on CLOCK_MONOTONIC.
void hrw_lock_init(void);

// Broadcasts hrw_cv, then wakes the device's pollers.  hrw_mtx held.
void hrw_wake_all(void);

// Absolute CLOCK_MONOTONIC deadline `ms` milliseconds from now.
struct timespec hrw_deadline_ms(long ms);
