// The client and port control requests.
//
// Each body runs under hrw_mtx on the buffer the dispatcher copied in and
// returns 0 or a CUSE_ERR_* code; only on 0 does the dispatcher copy the
// buffer back.  A body that fails changes nothing and announces nothing.
// Any client may be read; only the caller's own record and ports may be
// changed.
#include "frontend/requests.h"

#include <cstring>

#include "core/client.h"
#include "core/name.h"
#include "core/port.h"
#include "host/cuse.h"
#include "queue/queue.h"
#include "route/announce.h"
#include "route/remove.h"
#include "route/route.h"

namespace {

// The caller's own port at `addr`, or null when the address is another
// client's or names no port.
hrw_port *
hrw_own_port(hrw_client *caller, snd_seq_addr addr) HRW_REQUIRES(hrw_mtx)
{
	if (addr.client != caller->number)
		return nullptr;
	return hrw_find_port(caller, addr.port);
}

// The client's record as `caller` sees it: the UMP fields only for a
// caller that knows them.
void
hrw_client_info_for(const hrw_client *caller, const hrw_client *c, snd_seq_client_info *info) HRW_REQUIRES(hrw_mtx)
{
	hrw_client_to_info(c, info);
	if (hrw_speaks(caller, HRW_PROTOCOL_1_0_3)) {
		info->midi_version = c->midi_version;
		info->group_filter = c->group_filter;
	}
}

void
hrw_port_info_for(const hrw_client *caller, const hrw_port *port, snd_seq_port_info *info) HRW_REQUIRES(hrw_mtx)
{
	hrw_port_to_info(port, info);
	if (hrw_speaks(caller, HRW_PROTOCOL_1_0_3))
		hrw_port_ump_to_info(port, info);
}

void
hrw_port_apply_info(const hrw_client *caller, hrw_port *port, const snd_seq_port_info *info) HRW_REQUIRES(hrw_mtx)
{
	hrw_port_from_info(port, info);
	if (hrw_speaks(caller, HRW_PROTOCOL_1_0_3))
		hrw_port_ump_from_info(port, info);
}

// The size of the UMP record of `type` (0 the endpoint, 1 + n block n); 0
// for a type out of range.
size_t
hrw_ump_record_size(int32_t type)
{
	if (type == SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT)
		return sizeof(snd_ump_endpoint_info);
	if (type < SNDRV_SEQ_CLIENT_UMP_INFO_BLOCK || type > HRW_UMP_MAX_BLOCKS)
		return 0;
	return sizeof(snd_ump_block_info);
}

// Copy the program's UMP record of `type`, one in range, out to `out` or in
// from `in`.  Each takes the guarded record by value, never a pointer into
// it, so that the lock analysis sees the access.
void
hrw_ump_record_get(const hrw_program *p, int32_t type, void *out) HRW_REQUIRES(hrw_mtx)
{
	if (type == SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT) {
		const snd_ump_endpoint_info ep = p->ump_endpoint;
		memcpy(out, &ep, sizeof(ep));
	} else {
		const snd_ump_block_info block = p->ump_blocks[type - SNDRV_SEQ_CLIENT_UMP_INFO_BLOCK];
		memcpy(out, &block, sizeof(block));
	}
}

void
hrw_ump_record_put(hrw_program *p, int32_t type, const void *in) HRW_REQUIRES(hrw_mtx)
{
	if (type == SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT) {
		snd_ump_endpoint_info ep;
		memcpy(&ep, in, sizeof(ep));
		p->ump_endpoint = ep;
	} else {
		snd_ump_block_info block;
		memcpy(&block, in, sizeof(block));
		p->ump_blocks[type - SNDRV_SEQ_CLIENT_UMP_INFO_BLOCK] = block;
	}
}

// The type programs see: the system client is a kernel client to them,
// like a device.
int32_t
hrw_reported_type(const hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	return c->type == hrw_client_type::user ? USER_CLIENT : KERNEL_CLIENT;
}

}  // namespace

void
hrw_client_to_info(const hrw_client *client, snd_seq_client_info *info)
{
	info->client = client->number;
	info->type = hrw_reported_type(client);
	hrw_copy_name(info->name, client->name);
	info->filter = client->filter;
	memcpy(info->event_filter, client->event_filter, sizeof(info->event_filter));
	info->num_ports = client->num_ports;
	info->event_lost = client->event_lost;
	info->card = client->card;
	info->pid = client->pid;
}

int
hrw_get_client_pool(snd_seq_client_pool *pool)
{
	const hrw_client *c = hrw_find_client(pool->client);
	if (c == nullptr)
		return CUSE_ERR_NO_DEVICE;  // no such client: as every request answers it

	memset(pool, 0, sizeof(*pool));
	pool->client = c->number;
	pool->output_pool = c->output_pool;
	pool->output_room = c->output_room;
	pool->output_free = c->pool_used < c->output_pool ? c->output_pool - c->pool_used : 0;
	pool->input_pool = c->input_pool;
	pool->input_free = static_cast<int32_t>(hrw_ring_room(c));
	return 0;
}

// Each size outside its bound (1 to the default) is ignored, as is an
// output room outside 1 to the output pool; what waits beyond a smaller
// pool stays and drains.
int
hrw_set_client_pool(hrw_client *caller, snd_seq_client_pool *pool)
{
	if (pool->client != caller->number)
		return CUSE_ERR_INVALID;
	if (pool->output_pool >= 1 && pool->output_pool <= HRW_POOL_SIZE)
		caller->output_pool = pool->output_pool;
	if (pool->input_pool >= 1 && static_cast<uint32_t>(pool->input_pool) <= HRW_IN_RING_SIZE)
		caller->input_pool = pool->input_pool;
	if (pool->output_room >= 1 && pool->output_room <= caller->output_pool)
		caller->output_room = pool->output_room;
	else if (caller->output_room > caller->output_pool)
		caller->output_room = caller->output_pool;  // else poll would never find room
	return 0;
}

int
hrw_ioctl_get_client_info(hrw_client *caller, void *arg)
{
	snd_seq_client_info *info = static_cast<snd_seq_client_info *>(arg);
	const hrw_client *c = hrw_find_client(info->client & 0xff);
	if (c == nullptr)
		return CUSE_ERR_NO_DEVICE;
	hrw_client_info_for(caller, c, info);
	return 0;
}

int
hrw_ioctl_set_client_info(hrw_client *caller, void *arg)
{
	const snd_seq_client_info *info = static_cast<const snd_seq_client_info *>(arg);
	if (info->client != caller->number || info->type != hrw_reported_type(caller))
		return CUSE_ERR_INVALID;
	const bool ump = hrw_speaks(caller, HRW_PROTOCOL_1_0_3);
	if (ump && info->midi_version > SNDRV_SEQ_CLIENT_UMP_MIDI_2_0)
		return CUSE_ERR_INVALID;
	const uint32_t was_version = caller->midi_version, was_filter = caller->filter;
	if (ump) {
		caller->midi_version = info->midi_version;
		caller->group_filter = info->group_filter;
	}
	if (info->name[0] != '\0')
		hrw_copy_name(caller->name, info->name);
	caller->filter = info->filter;
	// What waits in its ring was delivered in the form it had asked for.
	if (caller->midi_version != was_version || ((caller->filter ^ was_filter) & SNDRV_SEQ_FILTER_NO_CONVERT))
		hrw_ring_reform(caller);
	memcpy(caller->event_filter, info->event_filter, sizeof(caller->event_filter));
	caller->event_lost = info->event_lost;
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_CHANGE, caller->number);
	return 0;
}

int
hrw_ioctl_query_next_client(hrw_client *caller, void *arg)
{
	snd_seq_client_info *info = static_cast<snd_seq_client_info *>(arg);
	// Negative and out-of-range numbers start the walk over.
	const int32_t from = static_cast<uint32_t>(info->client) < HRW_MAX_CLIENTS ? info->client + 1 : 0;
	const int next = hrw_bit_next(hrw_client_numbers, from);
	if (next >= HRW_MAX_CLIENTS)
		return CUSE_ERR_NO_DEVICE;
	hrw_client_info_for(caller, hrw_client_table[next], info);
	return 0;
}

int
hrw_ioctl_get_client_pool(hrw_client *, void *arg)
{
	return hrw_get_client_pool(static_cast<snd_seq_client_pool *>(arg));
}

int
hrw_ioctl_set_client_pool(hrw_client *caller, void *arg)
{
	return hrw_set_client_pool(caller, static_cast<snd_seq_client_pool *>(arg));
}

int
hrw_ioctl_create_port(hrw_client *caller, void *arg)
{
	snd_seq_port_info *info = static_cast<snd_seq_port_info *>(arg);
	if (info->addr.client != caller->number || info->kernel != 0)
		return CUSE_ERR_INVALID;

	const int32_t number = (info->flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT) ? info->addr.port : -1;
	hrw_port *port = hrw_create_port(caller, number);
	if (port == nullptr)
		return CUSE_ERR_NO_MEMORY;
	info->addr = port->addr;
	hrw_port_apply_info(caller, port, info);
	hrw_announce_port(SNDRV_SEQ_EVENT_PORT_START, port->addr.client, port->addr.port);
	return 0;
}

int
hrw_ioctl_delete_port(hrw_client *caller, void *arg)
{
	const snd_seq_port_info *info = static_cast<const snd_seq_port_info *>(arg);
	hrw_port *port = hrw_own_port(caller, info->addr);
	if (port == nullptr)
		return CUSE_ERR_INVALID;
	hrw_delete_port(caller, port);
	return 0;
}

int
hrw_ioctl_get_port_info(hrw_client *caller, void *arg)
{
	snd_seq_port_info *info = static_cast<snd_seq_port_info *>(arg);
	hrw_client *owner;
	const hrw_port *port = hrw_port_at(info->addr, &owner);
	if (port == nullptr)
		return CUSE_ERR_INVALID;
	hrw_port_info_for(caller, port, info);
	return 0;
}

int
hrw_ioctl_set_port_info(hrw_client *caller, void *arg)
{
	const snd_seq_port_info *info = static_cast<const snd_seq_port_info *>(arg);
	hrw_port *port = hrw_own_port(caller, info->addr);
	if (port == nullptr)
		return CUSE_ERR_INVALID;
	hrw_port_apply_info(caller, port, info);
	hrw_announce_port(SNDRV_SEQ_EVENT_PORT_CHANGE, port->addr.client, port->addr.port);
	return 0;
}

int
hrw_ioctl_query_next_port(hrw_client *caller, void *arg)
{
	snd_seq_port_info *info = static_cast<snd_seq_port_info *>(arg);
	hrw_client *c = hrw_find_client(info->addr.client);
	if (c == nullptr)
		return CUSE_ERR_NO_DEVICE;
	// Port 255 (the -1 that programs start with) wraps round to 0.
	const int next = hrw_bit_next(c->port_numbers, (info->addr.port + 1) % 256);
	if (next >= HRW_MAX_PORTS)
		return CUSE_ERR_NO_DEVICE;
	const hrw_port *port = c->port_of[next];
	info->addr = port->addr;
	hrw_port_info_for(caller, port, info);
	return 0;
}

int
hrw_ioctl_get_client_ump_info(hrw_client *, void *arg)
{
	snd_seq_client_ump_info *info = static_cast<snd_seq_client_ump_info *>(arg);
	hrw_client *c = hrw_find_client(info->client);
	if (c == nullptr)
		return CUSE_ERR_NO_DEVICE;
	if (hrw_ump_record_size(info->type) == 0)
		return CUSE_ERR_INVALID;
	// Only a program describes itself; a device or the system never has.
	const hrw_program *p = c->program;
	if (p == nullptr || !(p->ump_info_set & (uint64_t(1) << info->type)))
		return CUSE_ERR_NO_DEVICE;
	memset(info->info, 0, sizeof(info->info));
	hrw_ump_record_get(p, info->type, info->info);
	return 0;
}

int
hrw_ioctl_set_client_ump_info(hrw_client *caller, void *arg)
{
	const snd_seq_client_ump_info *info = static_cast<const snd_seq_client_ump_info *>(arg);
	if (info->client != caller->number)
		return CUSE_ERR_INVALID;
	if (hrw_ump_record_size(info->type) == 0)
		return CUSE_ERR_INVALID;
	hrw_ump_record_put(caller->program, info->type, info->info);
	caller->program->ump_info_set |= uint64_t(1) << info->type;
	return 0;
}
