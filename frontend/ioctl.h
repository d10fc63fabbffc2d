// The control-request method and its command table.
#pragma once

#include "daemon/cuse.h"

constexpr int HRW_IOCTL_MAX_ARG = 192;

int hrw_ioctl(cuse_dev *dev, int fflags, unsigned long cmd, void *arg);
