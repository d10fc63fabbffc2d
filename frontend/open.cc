// The open and close methods of the node.
//
// A user client lives from a successful open to the close of that open
// file.  Its record and its program part are allocated and freed here,
// outside hrw_mtx, and the record is on hrw_clients in between.
#include "frontend/open.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/lock.h"
#include "host/log.h"
#include "queue/queue.h"
#include "route/announce.h"
#include "route/remove.h"

int
hrw_open(cuse_dev *dev, int fflags)
{
	hrw_client *c = static_cast<hrw_client *>(calloc(1, sizeof(hrw_client)));
	hrw_program *p = static_cast<hrw_program *>(calloc(1, sizeof(hrw_program)));
	if (c == nullptr || p == nullptr) {
		free(c);
		free(p);
		return CUSE_ERR_NO_MEMORY;
	}
	c->program = p;
	cuse_dev_set_per_file_handle(dev, c);

	hrw_lock();
	int number = hrw_next_client_number();
	if (number >= HRW_MAX_CLIENTS) {
		hrw_unlock_quiet();
		cuse_dev_set_per_file_handle(dev, nullptr);
		free(p);
		free(c);
		return CUSE_ERR_NO_MEMORY;
	}
	c->number = number;
	c->type = hrw_client_type::user;
	if (fflags & CUSE_FFLAG_READ)
		c->status |= HRW_CAN_RECEIVE;
	if (fflags & CUSE_FFLAG_WRITE)
		c->status |= HRW_CAN_SEND;
	c->output_room = 1;
	c->output_pool = HRW_POOL_SIZE;
	c->input_pool = HRW_IN_RING_SIZE;
	hrw_tq_init(c->ports);
	snprintf(c->name, sizeof(c->name), "Client-%d", number);
	p->file = cuse_dev_get_file(dev);
	// A process outside the daemon's pid namespace has no number here.
	const pid_t pid = cuse_caller_pid();
	c->pid = pid > 0 ? pid : -1;
	c->card = -1;
	hrw_client_insert(c);
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_START, c->number);
	hrw_unlock();
	hrw_log(1, "client %d opened", number);
	return 0;
}

namespace {

// Cells a close takes off the queues in one turn under the lock.
constexpr int HRW_CLOSE_CELLS = 16;

// Closes with more than a turn of cells take their turns one client at a
// time.  Taken before hrw_mtx, never while holding it.
pthread_mutex_t hrw_close_turns = PTHREAD_MUTEX_INITIALIZER;

// One turn: up to HRW_CLOSE_CELLS of c's cells off the queues under the
// lock, freed outside it.  Returns how many.
int
close_turn(hrw_client *c) HRW_EXCLUDES(hrw_mtx)
{
	hrw_sched_event *cells[HRW_CLOSE_CELLS];
	hrw_lock();
	const int n = hrw_take_client_cells(c, cells, HRW_CLOSE_CELLS);
	hrw_unlock();
	for (int i = 0; i < n; i++)
		free(cells[i]);
	return n;
}

}  // namespace

int
hrw_close(cuse_dev *dev, int)
{
	hrw_client *c = static_cast<hrw_client *>(cuse_dev_get_per_file_handle(dev));
	if (c == nullptr)
		return CUSE_ERR_INVALID;

	// The events it has waiting on queues go first, in short turns under
	// the lock and freed outside it, so that a client with a full pool
	// keeps nobody waiting for long.  It is still there meanwhile: what
	// falls due goes out in its name, and the last few go with the client.
	//
	// Many such closes at once would queue for the lock turn after turn,
	// and a thread that wakes to take it finds it retaken by the next
	// close and waits again behind them all: the other clients stalled for
	// the whole burst.  So past its first turn a close takes its turns
	// while no other close does, and lets the threads waiting for the lock
	// go first after each one; what it waits for is its own.
	if (close_turn(c) == HRW_CLOSE_CELLS) {
		pthread_mutex_lock(&hrw_close_turns);
		do
			sched_yield();
		while (close_turn(c) == HRW_CLOSE_CELLS);
		pthread_mutex_unlock(&hrw_close_turns);
	}

	int32_t lost;
	char name[sizeof(c->name)];
	{
		hrw_lock_guard held;
		hrw_client_remove(c);
		lost = c->event_lost;
		memcpy(name, c->name, sizeof(name));
	}

	// Off the list now: nothing else reads or changes the record.
	hrw_log(1, "client %d (%s) closed, %d events lost in all", c->number, name, lost);
	cuse_dev_set_per_file_handle(dev, nullptr);
	free(c->program);
	free(c);
	return 0;
}
