// The reader of a write's buffer and the classifier of what it yields.
#include "frontend/written.h"

#include <cstring>

#include "host/cuse.h"

// A copy from the client with the lock released and the writer_busy bit
// set, for copies that may wait.
int
hrw_copy_in_released(hrw_client *c, const void *src, void *dst, int len)
{
	c->status |= HRW_WRITER_BUSY;
	hrw_unlock_quiet();
	int rc = cuse_copy_in(src, dst, len);
	hrw_lock();
	c->status &= ~HRW_WRITER_BUSY;
	return rc;
}

bool
hrw_travels_variable(uint8_t type)
{
	return type == SNDRV_SEQ_EVENT_SYSEX || (type >= SNDRV_SEQ_EVENT_USR_VAR0 && type <= SNDRV_SEQ_EVENT_USR_VAR4);
}
