// The system client, client 0, with its Timer and Announce ports.
#include "core/system.h"

#include <err.h>

#include "core/client.h"
#include "core/exit_status.h"
#include "core/name.h"
#include "core/port.h"

namespace {

// Static storage, not the heap: the client table keeps a pointer to this record, so nothing may
// free it.
hrw_client hrw_system;

constexpr uint32_t HRW_TIMER_CAPS = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                                    SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
constexpr uint32_t HRW_ANNOUNCE_CAPS = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;

void
hrw_system_port(int number, const char *name, uint32_t caps) HRW_REQUIRES(hrw_mtx)
{
	// Null when the number is taken or memory runs out; the default name, such as port-0, is
	// replaced below.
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
	// A repeated call must stop here: emptying the list again while port_of still holds the ports
	// would make hrw_create_port refuse and end the process.
	if (hrw_client_table[SNDRV_SEQ_CLIENT_SYSTEM] != nullptr)
		return;
	// Set before the ports are made, since hrw_create_port copies it into each address.
	hrw_system.number = SNDRV_SEQ_CLIENT_SYSTEM;
	hrw_system.type = hrw_client_type::system;
	hrw_system.pid = -1;
	hrw_system.card = -1;
	hrw_system.output_pool = HRW_POOL_SIZE;
	// Needed before the first port, because appending writes through the head's last pointer.
	hrw_tq_init(hrw_system.ports);
	hrw_tq_init(hrw_system.cells);
	hrw_strlcpy(hrw_system.name, "System", sizeof(hrw_system.name));
	// No status bit: nothing is ever delivered to it, and it writes nothing.
	hrw_system_port(SNDRV_SEQ_PORT_SYSTEM_TIMER, "Timer", HRW_TIMER_CAPS);
	hrw_system_port(SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE, "Announce", HRW_ANNOUNCE_CAPS);
	hrw_client_table[SNDRV_SEQ_CLIENT_SYSTEM] = &hrw_system;
	hrw_bit_set(hrw_client_numbers, SNDRV_SEQ_CLIENT_SYSTEM);
}
