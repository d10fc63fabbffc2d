// The additions of host/cuse.h for a host that offers none of them: no
// open file is named, no caller's pid is known, copies may wait, no read is
// kept, and input wakes every pending poll.  The methods then serve through the plain calls.
#include "host/cuse.h"

cuse_file *
cuse_dev_get_file(cuse_dev *)
{
	return nullptr;
}

pid_t
cuse_caller_pid(void)
{
	return -1;
}

int
cuse_copy_is_local(void)
{
	return 0;
}

int
cuse_read_park(void *, int)
{
	return CUSE_ERR_OTHER;
}

cuse_wake
cuse_file_wakeup(cuse_file *, cuse_fill_t *, void *)
{
	cuse_poll_wakeup();
	return cuse_wake::done;
}

// Nothing is kept, so nothing waits.
void
cuse_hold_answers(void)
{
}

void
cuse_send_answers(void)
{
}

int
cuse_dev_wait_and_process(cuse_dev *)
{
	return cuse_wait_and_process();
}

pid_t
cuse_dev_holder(void)
{
	return -1;
}
