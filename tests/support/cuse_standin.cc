// A stand-in for the FreeBSD platform library behind host/cuse.h, so that
// the test command builds the daemon with HRW_HOST=libcuse (host/cuse_plain.cc
// and device/os.cc's FreeBSD branch) on Linux and keeps it compiling.  It
// serves nothing: the host is never reachable, as on a system without the
// cuse module, so the daemon built on it stops at start-up with the message
// for that case.  Written from the contract of host/cuse.h alone.
#include <cerrno>
#include <cstddef>

#include "host/cuse.h"

int
cuse_init(void)
{
	errno = ENOENT;
	return -1;
}

int
cuse_uninit(void)
{
	return 0;
}

cuse_dev *
cuse_dev_create(const cuse_methods *, void *, void *, uid_t, gid_t, int, const char *, ...)
{
	errno = ENOENT;
	return nullptr;
}

void
cuse_dev_destroy(cuse_dev *)
{
}

int
cuse_wait_and_process(void)
{
	return CUSE_ERR_OTHER;
}

void
cuse_dev_set_per_file_handle(cuse_dev *, void *)
{
}

void *
cuse_dev_get_per_file_handle(cuse_dev *)
{
	return nullptr;
}

int
cuse_copy_in(const void *, void *, int)
{
	return CUSE_ERR_FAULT;
}

int
cuse_copy_out(const void *, void *, int)
{
	return CUSE_ERR_FAULT;
}

int
cuse_got_peer_signal(void)
{
	return CUSE_ERR_OTHER;
}

void
cuse_poll_wakeup(void)
{
}
