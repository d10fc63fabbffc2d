// The in-process test host: the character-device host calls over local
// memory, so unit tests can drive the device methods directly.
//
// A "client address" is an ordinary pointer into the test's memory.  Copies
// succeed unless a fault is armed; the per-file handle is that of the
// current test file, chosen with test_host_use().
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/cuse.h"

struct test_file {
	void *handle = nullptr;
	// A read kept by cuse_read_park (with the additions offered).
	bool kept = false;
	void *kept_buf = nullptr;
	int kept_len = 0;
	int answers = 0;  // kept reads answered so far
	int answer = 0;   // the last answer: bytes or an error code
};

// The file whose handle cuse_dev_{set,get}_per_file_handle use.
void test_host_use(test_file *f);
// The device handle the methods receive.
cuse_dev *test_host_dev(void);

// After `n` successful copies (in or out), every further copy fails with
// `code` until test_host_reset().
void test_host_fail_copies_after(int n, int code);
// cuse_got_peer_signal reports a signal (returns 0) while this is set.
void test_host_set_signal(bool pending);
int test_host_poll_wakeups(void);
// Offers the additions of host/cuse.h (named files, copies under the
// lock, kept reads) while set; off by default, and after test_host_reset.
void test_host_offer_additions(bool on);
// A signal to the caller of the file's kept read: it ends with
// CUSE_ERR_SIGNAL.  False when no read is kept.
bool test_host_interrupt(test_file *f);
int test_host_copies(void);
// With the additions, the answers a thread gives out wait in its outbox
// (cuse_hold_answers) until cuse_send_answers; an outbox holds at most `n`
// answers, and says it is full after that (no limit by default).
void test_host_hold_at_most(int n);
// Kept reads answered while hrw_mtx was held, since the last reset.
int test_host_answers_locked(void);
void test_host_reset(void);

// Opens a client through hrw_open with the given flags and returns its file.
// The file is owned by the caller; close with test_close().
test_file *test_open(int fflags);
int test_close(test_file *f);
// The client record of a file.
struct hrw_client *test_client(test_file *f);
