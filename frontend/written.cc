// What the reader of a write's buffer and its classifier leave out of line:
// the copy that lets go of the lock, and the variable-length types that
// travel.  The rest is inline in written.h, so that a write's place in its
// buffer stays in registers.
#include "frontend/written.h"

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
