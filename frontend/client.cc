// The client list, the number rule, and the open and close methods.
//
// A user client lives from a successful open to the close of that open
// file.  Its record is allocated and freed outside hrw_mtx and is on
// hrw_clients in between; any thread holding the lock may find it by number.
#include "frontend/client.h"

#include <err.h>

#include <cstdio>
#include <cstdlib>

#include "core/lock.h"
#include "daemon/exit_status.h"
#include "daemon/log.h"
#include "daemon/platform.h"
#include "queue/queue.h"

hrw_tq_head<hrw_client> hrw_clients = {nullptr, &hrw_clients.first};
hrw_client *hrw_client_table[HRW_MAX_CLIENTS];

namespace {

hrw_client hrw_system;

constexpr uint32_t HRW_TIMER_CAPS = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE |
                                    SNDRV_SEQ_PORT_CAP_SUBS_READ | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
constexpr uint32_t HRW_ANNOUNCE_CAPS = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;

void
hrw_system_port(int number, const char *name, uint32_t caps) HRW_REQUIRES(hrw_mtx)
{
	hrw_port *p = hrw_create_port(&hrw_system, number);
	if (p == nullptr)
		errx(HRW_EX_UNAVAILABLE, "cannot make the system client's ports");
	hrw_strlcpy(p->name, name, sizeof(p->name));
	p->capability = caps;
}

}  // namespace

void
hrw_system_client_init(void)
{
	hrw_lock_guard held;
	if (hrw_client_table[SNDRV_SEQ_CLIENT_SYSTEM] != nullptr)
		return;
	hrw_system.number = SNDRV_SEQ_CLIENT_SYSTEM;
	hrw_system.type = hrw_client_type::system;
	hrw_tq_init(hrw_system.ports);
	hrw_strlcpy(hrw_system.name, "System", sizeof(hrw_system.name));
	// No status bit: nothing is ever delivered to it, and it writes nothing.
	hrw_system_port(SNDRV_SEQ_PORT_SYSTEM_TIMER, "Timer", HRW_TIMER_CAPS);
	hrw_system_port(SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE, "Announce", HRW_ANNOUNCE_CAPS);
	hrw_client_table[SNDRV_SEQ_CLIENT_SYSTEM] = &hrw_system;
}

hrw_client *
hrw_system_client(void)
{
	return hrw_client_table[SNDRV_SEQ_CLIENT_SYSTEM];
}

int
hrw_next_client_number(void)
{
	int n = 1;

	while (n < HRW_MAX_CLIENTS && hrw_client_table[n] != nullptr)
		n++;
	return n;
}

void
hrw_client_insert(hrw_client *c)
{
	hrw_tq_insert_tail<&hrw_client::link>(hrw_clients, c);
	hrw_client_table[c->number] = c;
}

int
hrw_open(cuse_dev *dev, int fflags)
{
	hrw_client *c = static_cast<hrw_client *>(calloc(1, sizeof(hrw_client)));
	if (c == nullptr)
		return CUSE_ERR_NO_MEMORY;
	cuse_dev_set_per_file_handle(dev, c);

	hrw_lock();
	int number = hrw_next_client_number();
	if (number >= HRW_MAX_CLIENTS) {
		hrw_unlock_quiet();
		cuse_dev_set_per_file_handle(dev, nullptr);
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
	hrw_tq_init(c->ports);
	snprintf(c->name, sizeof(c->name), "Client-%d", number);
	c->file = cuse_dev_get_file(dev);
	hrw_client_insert(c);
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_START, c->number);
	hrw_unlock();
	hrw_log(1, "client %d opened", number);
	return 0;
}

void
hrw_client_remove(hrw_client *c)
{
	hrw_assert_held();
	while (c->ports.first != nullptr)
		hrw_delete_port(c, c->ports.first);
	hrw_tq_remove<&hrw_client::link>(hrw_clients, c);
	hrw_client_table[c->number] = nullptr;
	hrw_wake_pending &= ~(1u << c->number);
	hrw_release_client_queues(c->number);
	// Its scheduled events go with it, so none is ever sent in the name of
	// a later client that gets the same number.
	hrw_drop_client_events(c->number);
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_EXIT, c->number);
}

int
hrw_close(cuse_dev *dev, int)
{
	hrw_client *c = static_cast<hrw_client *>(cuse_dev_get_per_file_handle(dev));
	if (c == nullptr)
		return CUSE_ERR_INVALID;

	int32_t lost;
	{
		hrw_lock_guard held;
		hrw_client_remove(c);
		lost = c->event_lost;
	}

	// Off the list now: nothing else reads or changes the record.
	hrw_log(1, "client %d (%s) closed, %d events lost in all", c->number, c->name, lost);
	cuse_dev_set_per_file_handle(dev, nullptr);
	free(c);
	return 0;
}
