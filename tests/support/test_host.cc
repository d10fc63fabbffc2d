#include "tests/support/test_host.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/client.h"
#include "core/lock.h"
#include "frontend/open.h"

struct cuse_dev {
	int unused;
};

namespace {

cuse_dev the_dev;
test_file *current;
int copies_left = -1;  // -1: never fail
int copy_code;
bool signal_pending;
int wakeups;
int copies;
bool additions;
int hold_most = INT_MAX;  // answers an outbox takes before it is full
int answers_locked;       // answers given while hrw_mtx was held

// A thread's outbox: kept reads filled, to be answered at cuse_send_answers.
// Of fixed size, as the daemon's is, so that taking it costs no more.
struct held_answer {
	test_file *f;
	int n;
};
constexpr int HELD_MAX = 32;
thread_local bool holding;
thread_local held_answer held[HELD_MAX];
thread_local int nheld;

void
give_answer(test_file *f, int n)
{
	// Taken by nobody, the lock can be had now: nobody holds it.
	if (pthread_mutex_trylock(&hrw_mtx.m) == 0)
		pthread_mutex_unlock(&hrw_mtx.m);
	else
		answers_locked++;
	f->answer = n;
	f->answers++;
}

int
copy(void *dst, const void *src, int len)
{
	// The count stops at 0 and stays there, so the fault lasts: armed with 2, it goes 2, 1, 0 and
	// the third and later copies return copy_code, uncounted.
	if (copies_left == 0)
		return copy_code;
	if (copies_left > 0)
		copies_left--;
	copies++;
	memcpy(dst, src, len);
	return 0;
}

}  // namespace

int
cuse_init(void)
{
	return 0;
}
int
cuse_uninit(void)
{
	return 0;
}

cuse_dev *
cuse_dev_create(const cuse_methods *, void *, void *, uid_t, gid_t, int, const char *, ...)
{
	return &the_dev;
}

pid_t
cuse_dev_holder(void)
{
	return -1;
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

int
cuse_dev_wait_and_process(cuse_dev *)
{
	return CUSE_ERR_OTHER;
}

void
cuse_dev_set_per_file_handle(cuse_dev *, void *handle)
{
	if (current != nullptr)
		current->handle = handle;
}

void *
cuse_dev_get_per_file_handle(cuse_dev *)
{
	return current != nullptr ? current->handle : nullptr;
}

int
cuse_copy_in(const void *user_src, void *dst, int len)
{
	return copy(dst, user_src, len);
}
int
cuse_copy_out(const void *src, void *user_dst, int len)
{
	return copy(user_dst, src, len);
}
int
cuse_got_peer_signal(void)
{
	return signal_pending ? 0 : CUSE_ERR_OTHER;
}
void
cuse_poll_wakeup(void)
{
	wakeups++;
}

cuse_file *
cuse_dev_get_file(cuse_dev *)
{
	// The file pointer travels as an opaque cuse_file; cuse_file_wakeup casts it back.
	return additions ? reinterpret_cast<cuse_file *>(current) : nullptr;
}

pid_t
cuse_caller_pid(void)
{
	return additions ? getpid() : -1;
}

int
cuse_copy_is_local(void)
{
	return additions ? 1 : 0;
}

int
cuse_read_park(void *user_ptr, int len)
{
	if (!additions || current == nullptr)
		return CUSE_ERR_OTHER;
	// One kept read per file: a second would overwrite the buffer still waiting for its answer.
	if (current->kept)
		return CUSE_ERR_BUSY;
	if (signal_pending)
		return CUSE_ERR_SIGNAL;
	current->kept = true;
	current->kept_buf = user_ptr;
	current->kept_len = len;
	return 0;
}

namespace {

// A kept read filled from `fill`, answered now or held in the outbox.
[[gnu::noinline]] cuse_wake
fill_kept(test_file *f, cuse_fill_t *fill, void *arg)
{
	if (holding && (nheld >= hold_most || nheld == HELD_MAX))
		return cuse_wake::full;
	wakeups++;
	int n = fill(arg, f->kept_buf, f->kept_len);
	if (n == 0)
		return cuse_wake::done;
	f->kept = false;
	if (!holding) {
		give_answer(f, n);
		return cuse_wake::done;
	}
	held[nheld++] = {f, n};
	return cuse_wake::held;
}

}  // namespace

// Without a kept read to fill, a wake-up is only counted: the filling is
// out of line, so that the microbenchmarks time the daemon's work rather
// than the stand-in's.
cuse_wake
cuse_file_wakeup(cuse_file *file, cuse_fill_t *fill, void *arg)
{
	test_file *f = reinterpret_cast<test_file *>(file);
	if (f == nullptr || fill == nullptr || !f->kept) {
		wakeups++;
		return cuse_wake::done;
	}
	return fill_kept(f, fill, arg);
}

void
cuse_hold_answers(void)
{
	if (additions)
		holding = true;
}

void
cuse_send_answers(void)
{
	for (int i = 0; i < nheld; i++)
		give_answer(held[i].f, held[i].n);
	nheld = 0;
	holding = false;
}

void
test_host_hold_at_most(int n)
{
	hold_most = n;
}

int
test_host_answers_locked(void)
{
	return answers_locked;
}

void
test_host_offer_additions(bool on)
{
	additions = on;
}

bool
test_host_interrupt(test_file *f)
{
	if (!f->kept)
		return false;
	f->kept = false;
	f->answer = CUSE_ERR_SIGNAL;
	f->answers++;
	return true;
}

void
test_host_use(test_file *f)
{
	current = f;
}
cuse_dev *
test_host_dev(void)
{
	return &the_dev;
}

void
test_host_fail_copies_after(int n, int code)
{
	copies_left = n;
	copy_code = code;
}

void
test_host_set_signal(bool pending)
{
	signal_pending = pending;
}
int
test_host_poll_wakeups(void)
{
	return wakeups;
}
int
test_host_copies(void)
{
	return copies;
}

void
test_host_reset(void)
{
	copies_left = -1;
	signal_pending = false;
	wakeups = 0;
	copies = 0;
	additions = false;
	hold_most = INT_MAX;
	answers_locked = 0;
	nheld = 0;
	holding = false;
}

test_file *
test_open(int fflags)
{
	test_file *f = new test_file;
	// Chosen before hrw_open, since a handle set during the open is stored in the current file.
	test_host_use(f);
	if (hrw_open(&the_dev, fflags) != 0) {
		delete f;
		return nullptr;
	}
	return f;
}

int
test_close(test_file *f)
{
	test_host_use(f);
	int r = hrw_close(&the_dev, 0);
	delete f;
	test_host_use(nullptr);
	return r;
}

hrw_client *
test_client(test_file *f)
{
	return static_cast<hrw_client *>(f->handle);
}
