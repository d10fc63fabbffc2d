// The open and close methods of the node: a user client for every open.
#pragma once

#include "core/lock.h"
#include "host/cuse.h"

// 0, or CUSE_ERR_NO_MEMORY when no record or client number is left.
// Takes hrw_mtx itself.
int hrw_open(cuse_dev *dev, int fflags) HRW_EXCLUDES(hrw_mtx);
// Takes the caller's client off the sequencer and frees it: 0, or
// CUSE_ERR_INVALID for a file without one.  Takes hrw_mtx itself.
int hrw_close(cuse_dev *dev, int fflags) HRW_EXCLUDES(hrw_mtx);
