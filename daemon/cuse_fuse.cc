// The character-device host on FUSE (stub, being filled in).
#include "daemon/cuse.h"

struct cuse_dev {
	int unused;
};

int cuse_init(void) { return 0; }
int cuse_uninit(void) { return 0; }
cuse_dev *cuse_dev_create(const cuse_methods *, void *, void *, uid_t, gid_t, int, const char *, ...) { return nullptr; }
void cuse_dev_destroy(cuse_dev *) {}
// Nothing here blocks, so 0 would make a loop such as hrw_cuse_worker spin; a nonzero result ends
// it on the first call.
int cuse_wait_and_process(void) { return CUSE_ERR_OTHER; }
void cuse_dev_set_per_file_handle(cuse_dev *, void *) {}
void *cuse_dev_get_per_file_handle(cuse_dev *) { return nullptr; }
// Fails before touching dst, so its contents must not be used.
int cuse_copy_in(const void *, void *, int) { return CUSE_ERR_FAULT; }
int cuse_copy_out(const void *, void *, int) { return CUSE_ERR_FAULT; }
// Nonzero means no signal is pending; 0 would report one.
int cuse_got_peer_signal(void) { return CUSE_ERR_OTHER; }
void cuse_poll_wakeup(void) {}
