// The sequencer set up in process, without its threads, for the unit tests,
// the fuzz targets and the benchmarks: the lock, the hand-over to readers,
// the clock and the queue table, and the system client.  Once per process;
// later calls do nothing.
#pragma once

#include "core/client.h"
#include "core/lock.h"
#include "core/system.h"
#include "frontend/io.h"
#include "route/timer.h"

inline void
test_seq_init(void)
{
	static bool once = [] {
		hrw_lock_init();
		hrw_input_init();
		hrw_timer_init(false);
		hrw_system_client_init();
		return true;
	}();
	(void)once;
}
