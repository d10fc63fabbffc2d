// The client list and table, the number rule, lookup by number and the
// input ring.
//
// A client's record is allocated and freed outside hrw_mtx and is on
// hrw_clients in between; any thread holding the lock may find it by number.
#include "core/client.h"

#include <err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/event.h"
#include "core/exit_status.h"
#include "core/lock.h"
#include "core/name.h"

hrw_tq_head<hrw_client> hrw_clients = {nullptr, &hrw_clients.first};
hrw_client *hrw_client_table[HRW_MAX_CLIENTS];
hrw_client_set hrw_client_numbers;

hrw_client *
hrw_system_client(void)
{
	return hrw_client_table[SNDRV_SEQ_CLIENT_SYSTEM];
}

int
hrw_next_client_number(void)
{
	return hrw_bit_next_free(hrw_client_numbers, 1);
}

void
hrw_client_insert(hrw_client *c)
{
	hrw_tq_init(c->cells);
	hrw_tq_insert_tail<&hrw_client::link>(hrw_clients, c);
	hrw_client_table[c->number] = c;
	hrw_bit_set(hrw_client_numbers, c->number);
}

namespace {

// The byte offset in the ring of cell `cell`, and in *first how many of
// `len` bytes from there fit before the ring's end (the rest go from its
// start).
uint32_t
ring_split(uint32_t cell, uint32_t len, uint32_t *first)
{
	constexpr uint32_t size = HRW_IN_RING_SIZE * HRW_CELL_SIZE;
	const uint32_t at = cell % HRW_IN_RING_SIZE * HRW_CELL_SIZE;
	*first = len < size - at ? len : size - at;
	return at;
}

}  // namespace

void
hrw_ring_bytes_in(hrw_client *client, uint32_t cell, const uint8_t *src, uint32_t len)
{
	if (len == 0)
		return;
	uint8_t *ring = reinterpret_cast<uint8_t *>(client->program->in_ring);
	uint32_t first;
	const uint32_t at = ring_split(cell, len, &first);
	memcpy(ring + at, src, first);
	memcpy(ring, src + first, len - first);
}

void
hrw_ring_bytes_out(const hrw_client *client, uint32_t cell, uint8_t *dst, uint32_t len)
{
	if (len == 0)
		return;
	const uint8_t *ring = reinterpret_cast<const uint8_t *>(client->program->in_ring);
	uint32_t first;
	const uint32_t at = ring_split(cell, len, &first);
	memcpy(dst, ring + at, first);
	memcpy(dst + first, ring, len - first);
}

namespace {

// The reader learns of a loss at its next read, and is woken once, when
// the caller's turn under the lock ends.
void
appended(hrw_client *client, int lost, int n) HRW_REQUIRES(hrw_mtx)
{
	if (lost != 0)
		client->status |= HRW_OVERRUN;
	if (lost != n)
		hrw_bit_set(hrw_wake_pending, client->number);
}

// Any other event: all its cells, or nothing when they do not fit (false).
// Out of line, so that the append of plain events keeps few registers.
[[gnu::noinline]] bool
put_whole(hrw_client *client, const snd_seq_event *ev, snd_seq_addr dest) HRW_REQUIRES(hrw_mtx)
{
	hrw_program *p = client->program;
	const uint32_t cells = hrw_event_cells(ev);
	if (hrw_ring_room(client) < cells)
		return false;
	const uint32_t cell = p->in_write;
	const uint32_t slot = cell % HRW_IN_RING_SIZE;
	snd_seq_event &head = p->in_ring[slot];
	head = *ev;
	head.dest = dest;
	p->in_ump3[slot] = hrw_ump3(ev);
	if (cells > 1) {
		// The data follows in the cells after the record, as the reader
		// takes it: the record's pointer slot cleared, the last cell's
		// tail zeroed.
		const uint32_t len = hrw_ext_len(ev);
		head.data.ext.len = len;
		memset(head.data.ext.ptr, 0, sizeof(head.data.ext.ptr));
		memset(&p->in_ring[(cell + cells - 1) % HRW_IN_RING_SIZE], 0, HRW_CELL_SIZE);
		hrw_ring_bytes_in(client, cell + 1, hrw_ext_data(ev), len);
	}
	p->in_write = cell + cells;
	return true;
}

}  // namespace

int
hrw_ring_append_plain(hrw_client *client, const snd_seq_event *evs, int n, snd_seq_addr dest)
{
	hrw_assert_held();
	// As many as there is room for.  The ring's state is kept in locals:
	// the records are bytes, and a store into one would otherwise make the
	// compiler read the program record again for each event.
	hrw_program *p = client->program;
	snd_seq_event *ring = p->in_ring;
	uint32_t *ump3 = p->in_ump3;
	const uint32_t cell = p->in_write;
	const uint32_t room = hrw_ring_room(client);
	const uint32_t fit = static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
	for (uint32_t i = 0; i < fit; i++) {
		const uint32_t slot = (cell + i) % HRW_IN_RING_SIZE;
		ring[slot] = evs[i];
		ring[slot].dest = dest;
		ump3[slot] = 0;
	}
	p->in_write = cell + fit;
	const int lost = n - static_cast<int>(fit);
	appended(client, lost, n);
	return lost;
}

bool
hrw_ring_append_to(hrw_client *client, const snd_seq_event *ev, snd_seq_addr dest)
{
	hrw_assert_held();
	if (hrw_is_plain(ev))
		return hrw_ring_append_plain(client, ev, 1, dest) == 0;
	const bool whole = put_whole(client, ev, dest);
	appended(client, whole ? 0 : 1, 1);
	return whole;
}

bool
hrw_ring_fits(hrw_client *client, uint32_t cells)
{
	if (hrw_ring_room(client) >= cells)
		return true;
	client->status |= HRW_OVERRUN;
	return false;
}
