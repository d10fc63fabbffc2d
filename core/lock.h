// The one lock of the sequencer and the waits bound to it.
//
// What hrw_mtx guards and when it is released is the lock rule of
// HACKING.md, told there once, with the life of an event from a write to
// the reads it reaches.
//
// Input is handed over once per turn under the lock, not once per event:
// routing marks each client whose ring grew in hrw_wake_pending (and the
// queues each client whose pool has room again in hrw_room_pending), and
// hrw_unlock hands over to exactly those of them before it releases the
// lock.  What a hand-over does (a kept read filled, a blocked read
// signalled, a pending poll noted), and what the turn leaves for after the
// lock (the answers and notices sent, the bytes for devices written),
// belong to the device methods, which set the turn's end at start-up
// (hrw_set_turn_end).  Whoever may have routed an event releases hrw_mtx
// through hrw_unlock.  Waits use CLOCK_MONOTONIC.
//
// The rule is checked by clang's thread-safety analysis (-Wthread-safety in
// the clang build): hrw_mtx is a capability, the functions that need it say
// HRW_REQUIRES(hrw_mtx), and the lock is only taken and released through
// the functions below, which the analysis knows.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/limits.h"

#if defined(__clang__)
#define HRW_TSA(x) __attribute__((x))
#else
#define HRW_TSA(x)
#endif
#define HRW_CAPABILITY(x) HRW_TSA(capability(x))
#define HRW_SCOPED_CAPABILITY HRW_TSA(scoped_lockable)
#define HRW_GUARDED_BY(x) HRW_TSA(guarded_by(x))
#define HRW_REQUIRES(...) HRW_TSA(requires_capability(__VA_ARGS__))
#define HRW_ACQUIRE(...) HRW_TSA(acquire_capability(__VA_ARGS__))
#define HRW_RELEASE(...) HRW_TSA(release_capability(__VA_ARGS__))
#define HRW_EXCLUDES(...) HRW_TSA(locks_excluded(__VA_ARGS__))
#define HRW_ASSERT_CAPABILITY(x) HRW_TSA(assert_capability(x))
// For a function that hands the lock to code the analysis cannot follow.
#define HRW_NO_LOCK_ANALYSIS HRW_TSA(no_thread_safety_analysis)

struct HRW_CAPABILITY("mutex") hrw_mutex {
	pthread_mutex_t m;
};

extern hrw_mutex hrw_mtx;
// The clients that received input since the last hand-over.
extern hrw_client_set hrw_wake_pending HRW_GUARDED_BY(hrw_mtx);
// The clients that have room to write again since the last hand-over.
extern hrw_client_set hrw_room_pending HRW_GUARDED_BY(hrw_mtx);

// The end of a turn, on the thread that ends it.  `held` is called by
// hrw_unlock with hrw_mtx held: it makes the hand-over to the marked
// clients, clearing their marks, takes out of the shared records what the
// turn leaves for after the lock, and says what is left, in HRW_TURN_*
// bits.  `released` is called right after the lock is released, when
// `held` said HRW_TURN_AFTER, to do that work.  HRW_TURN_AGAIN: some
// clients stay marked, since the hand-over could not be made to them
// before the lock was released (the host holds no more answers); hrw_unlock
// then takes the lock again for another round.  Set once, before any
// client exists; until then (and in tests that set none) hrw_unlock only
// clears the marks.
constexpr unsigned HRW_TURN_AFTER = 1;
constexpr unsigned HRW_TURN_AGAIN = 2;
typedef unsigned hrw_turn_held_t(void);
typedef void hrw_turn_released_t(void);
void hrw_set_turn_end(hrw_turn_held_t *held, hrw_turn_released_t *released);

// Sets up hrw_mtx.
void hrw_lock_init(void);

// Takes hrw_mtx.
void hrw_lock(void) HRW_ACQUIRE(hrw_mtx);

// Where the analysis cannot follow (a handler called through the request
// table, a test's lambda), the test builds (HRW_LOCK_CHECKS) check at run
// time that the calling thread holds hrw_mtx; other builds check nothing
// (and the call costs nothing on the routing path).
#ifdef HRW_LOCK_CHECKS
void hrw_assert_held(void) HRW_ASSERT_CAPABILITY(hrw_mtx);
#else
inline void
hrw_assert_held(void) HRW_ASSERT_CAPABILITY(hrw_mtx)
{
}
#endif

// Ends a turn: the hand-over to every marked client and the turn end's
// `held` part, then releases hrw_mtx and does its `released` part.  When
// the hand-over could not go round, the lock is taken again for another
// round, until every marked client has had its hand-over.
void hrw_unlock(void) HRW_RELEASE(hrw_mtx);

// Releases hrw_mtx without handing over input: for a turn that routed
// nothing, and around a copy that wakes nobody.
void hrw_unlock_quiet(void) HRW_RELEASE(hrw_mtx);

// pthread_cond_wait and pthread_cond_timedwait on hrw_mtx; held on entry
// and on return.  The timed wait returns what pthread_cond_timedwait does.
void hrw_cond_wait(pthread_cond_t *cv) HRW_REQUIRES(hrw_mtx);
int hrw_cond_timedwait(pthread_cond_t *cv, const struct timespec *deadline) HRW_REQUIRES(hrw_mtx);

// hrw_mtx for one scope: taken here, released through hrw_unlock at the
// end of the scope.
class HRW_SCOPED_CAPABILITY hrw_lock_guard {
public:
	hrw_lock_guard() HRW_ACQUIRE(hrw_mtx) { hrw_lock(); }
	~hrw_lock_guard() HRW_RELEASE() { hrw_unlock(); }
	hrw_lock_guard(const hrw_lock_guard &) = delete;
	hrw_lock_guard &operator=(const hrw_lock_guard &) = delete;
};

// Absolute CLOCK_MONOTONIC deadline `ms` milliseconds from now.
struct timespec hrw_deadline_ms(long ms);
