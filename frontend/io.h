// The device's data methods: read, write and poll.
#pragma once

#include <pthread.h>

#include "core/lock.h"
#include "host/cuse.h"

// The node's methods; each takes hrw_mtx itself.  Read and write return
// the bytes moved or a CUSE_ERR_* code, poll the mask of what is ready.
int hrw_read(cuse_dev *dev, int fflags, void *buf, int len) HRW_EXCLUDES(hrw_mtx);
int hrw_write(cuse_dev *dev, int fflags, const void *buf, int len) HRW_EXCLUDES(hrw_mtx);
int hrw_poll(cuse_dev *dev, int fflags, int events) HRW_EXCLUDES(hrw_mtx);

// Sets up the condition variables blocked reads wait on, and sets the end
// of a turn (core/lock.h): the hand-over of input to blocked and kept
// reads and polls, and the host's answers and the devices' bytes as what a
// turn sends once the lock is released.  Once, at start-up, after
// hrw_lock_init.
void hrw_input_init(void);
// Wakes every blocked read.  hrw_mtx held.
void hrw_wake_readers(void) HRW_REQUIRES(hrw_mtx);
// Wakes every waiting reader, the MIDI input thread and every poller of the
// device (SIGHUP).  Takes hrw_mtx itself; the pollers are told after it is
// released.
void hrw_wake_all(void) HRW_EXCLUDES(hrw_mtx);
