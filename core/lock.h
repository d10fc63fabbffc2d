// The one lock of the sequencer and the waits bound to it.
//
// hrw_mtx guards all sequencer state: the client table and list and every
// client with its ports, subscriptions, ring and counters, the queue table
// with its scheduled events, and the cached clock.  It is released only
// around waits and sleeps, around the input thread's poll, and around copies
// to and from a client on a host whose copies may wait.
//
// Input is handed over once per turn under the lock, not once per event:
// routing marks each client whose ring grew in hrw_wake_pending, and
// hrw_unlock wakes exactly those of them that wait (a kept read is
// answered, a blocked read signalled, a pending poll notified) before it
// releases the lock.  Whoever may have routed an event releases hrw_mtx
// through hrw_unlock, and calls hrw_wake_clients before waiting on a
// condition variable with it.  Waits use CLOCK_MONOTONIC.
#pragma once

#include <pthread.h>

#include <cstdint>

extern pthread_mutex_t hrw_mtx;
// The MIDI input thread waits here while no device can be read.
extern pthread_cond_t hrw_midi_cv;
// Bit n: client n received input since the last hand-over.
extern uint32_t hrw_wake_pending;

// Sets up hrw_mtx with default attributes and the condition variables on
// CLOCK_MONOTONIC.
void hrw_lock_init(void);

// Hands the input of this turn to the clients waiting for it.  hrw_mtx held.
void hrw_wake_clients(void);

// hrw_wake_clients, then releases hrw_mtx.
void hrw_unlock(void);

// Wakes every waiting reader, the MIDI input thread and every poller of the
// device (SIGHUP).  hrw_mtx held.
void hrw_wake_all(void);

// Absolute CLOCK_MONOTONIC deadline `ms` milliseconds from now.
struct timespec hrw_deadline_ms(long ms);
