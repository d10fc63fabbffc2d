// Ports: creation with the smallest-free numbering rule, lookup, and the
// conversions to and from snd_seq_port_info.
//
// A port belongs to its client's `ports` list from hrw_create_port until
// hrw_delete_port (route/remove.h) frees it.  Everything here runs with
// hrw_mtx held.

#include "core/port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/name.h"

namespace {

// The smallest number no port of the client has (there is one: the caller
// checked that the client has fewer than HRW_MAX_PORTS).
int
hrw_free_port_number(const hrw_client *client) HRW_REQUIRES(hrw_mtx)
{
	return hrw_bit_next_free(client->port_numbers, 0);
}

}  // namespace

void
hrw_subs_list_init(hrw_subs_list *side) HRW_REQUIRES(hrw_mtx)
{
	hrw_tq_init(side->head);
	side->count = 0;
	side->exclusive = 0;
}

hrw_port *
hrw_port_at(snd_seq_addr addr, hrw_client **owner)
{
	hrw_client *c = hrw_find_client(addr.client);
	*owner = c;
	return c != nullptr ? hrw_find_port(c, addr.port) : nullptr;
}

hrw_port *
hrw_create_port(hrw_client *client, int32_t number)
{
	hrw_assert_held();
	if (client->num_ports >= HRW_MAX_PORTS || number >= HRW_MAX_PORTS)
		return nullptr;
	if (number >= 0 && hrw_find_port(client, number) != nullptr)
		return nullptr;

	hrw_port *port = static_cast<hrw_port *>(calloc(1, sizeof(hrw_port)));
	if (port == nullptr)
		return nullptr;
	port->addr.client = static_cast<uint8_t>(client->number);
	port->addr.port = static_cast<uint8_t>(number >= 0 ? number : hrw_free_port_number(client));
	hrw_subs_list_init(&port->c_src);
	hrw_subs_list_init(&port->c_dst);
	snprintf(port->name, sizeof(port->name), "port-%d", port->addr.port);

	client->num_ports++;
	hrw_tq_insert_tail<&hrw_port::link>(client->ports, port);
	client->port_of[port->addr.port] = port;
	hrw_bit_set(client->port_numbers, port->addr.port);
	return port;
}

void
hrw_port_to_info(const hrw_port *port, snd_seq_port_info *info)
{
	hrw_copy_name(info->name, port->name);
	info->capability = port->capability;
	info->type = port->type;
	info->midi_channels = port->midi_channels;
	info->midi_voices = port->midi_voices;
	info->synth_voices = port->synth_voices;
	info->read_use = port->c_src.count;
	info->write_use = port->c_dst.count;
	info->flags = 0;
	if (port->ts_flags & HRW_TS_ON) {
		info->flags = SNDRV_SEQ_PORT_FLG_TIMESTAMP;
		if (port->ts_flags & HRW_TS_REAL)
			info->flags |= SNDRV_SEQ_PORT_FLG_TIME_REAL;
		info->time_queue = static_cast<uint8_t>(port->ts_queue);
	}
}

void
hrw_port_from_info(hrw_port *port, const snd_seq_port_info *info)
{
	if (info->name[0] != '\0')
		hrw_copy_name(port->name, info->name);
	port->capability = info->capability;
	port->type = info->type;
	port->midi_channels = info->midi_channels;
	port->midi_voices = info->midi_voices;
	port->synth_voices = info->synth_voices;
	port->ts_flags = 0;
	if (info->flags & SNDRV_SEQ_PORT_FLG_TIMESTAMP)
		port->ts_flags |= HRW_TS_ON;
	if (info->flags & SNDRV_SEQ_PORT_FLG_TIME_REAL)
		port->ts_flags |= HRW_TS_REAL;
	port->ts_queue = info->time_queue;
}

void
hrw_port_ump_to_info(const hrw_port *port, snd_seq_port_info *info)
{
	info->direction = port->direction;
	info->ump_group = port->ump_group;
	info->flags |= port->ump_flags;
}

void
hrw_port_ump_from_info(hrw_port *port, const snd_seq_port_info *info)
{
	constexpr uint8_t groups = 16;
	port->direction = info->direction;
	// A group number beyond the 16 of an endpoint means the whole endpoint.
	port->ump_group = info->ump_group <= groups ? info->ump_group : 0;
	port->ump_flags = info->flags & SNDRV_SEQ_PORT_FLG_IS_MIDI1;
}
