// The device's data methods: read, write and poll.
#include "frontend/io.h"

int hrw_read(cuse_dev *, int, void *, int) { return 0; }
int hrw_write(cuse_dev *, int, const void *, int) { return 0; }
int hrw_poll(cuse_dev *, int, int) { return CUSE_POLL_NONE; }
