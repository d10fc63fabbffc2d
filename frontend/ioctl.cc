// The control-request method and its command table.
#include "frontend/ioctl.h"

int hrw_ioctl(cuse_dev *, int, unsigned long, void *) { return CUSE_ERR_INVALID; }
