// The control-request method and its command table.
#pragma once

#include "core/alsa.h"
#include "core/lock.h"
#include "host/cuse.h"

// The largest argument of the command table (the UMP info requests); a
// word whose size field is larger is refused before anything is copied.
constexpr int HRW_IOCTL_MAX_ARG = sizeof(snd_seq_client_ump_info);

// The control-request method: 0 or a CUSE_ERR_* code.  Takes hrw_mtx
// around the handler only.
int hrw_ioctl(cuse_dev *dev, int fflags, unsigned long cmd, void *arg) HRW_EXCLUDES(hrw_mtx);
