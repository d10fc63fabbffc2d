// The published side of the timer layout check: <sound/asound.h> alone,
// whose names clash with timer/timer.h.
#include <linux/ioctl.h>
#include <time.h>

#include <sound/asound.h>

#include "tests/unit/abi_ref.h"

extern const hrw_abi_entry hrw_abi_timer_ref[];
extern const size_t hrw_abi_timer_ref_count;

const hrw_abi_entry hrw_abi_timer_ref[] = {
#include "tests/unit/abi_timer_list.h"
};
const size_t hrw_abi_timer_ref_count = sizeof(hrw_abi_timer_ref) / sizeof(hrw_abi_timer_ref[0]);
