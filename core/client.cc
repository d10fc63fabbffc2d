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

int
hrw_ring_append_to(hrw_client *client, const snd_seq_event *evs, int n, snd_seq_addr dest)
{
	hrw_assert_held();
	hrw_program *p = client->program;
	// One plain event with room, as most deliveries are, goes in before
	// the loops below are set up.
	if (n == 1 && hrw_ring_count(client) < static_cast<uint32_t>(client->input_pool) &&
	    !(evs->flags & SNDRV_SEQ_EVENT_UMP) &&
	    (evs->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) != SNDRV_SEQ_EVENT_LENGTH_VARIABLE) {
		const uint32_t slot = p->in_write++ % HRW_IN_RING_SIZE;
		p->in_ring[slot] = *evs;
		p->in_ring[slot].dest = dest;
		p->in_ump3[slot] = 0;
		hrw_bit_set(hrw_wake_pending, client->number);
		return 0;
	}
	// The ring's state is kept in locals: the records are bytes, and a
	// store into one would otherwise make the compiler read the program
	// record again for each event.
	snd_seq_event *ring = p->in_ring;
	uint32_t *ump3 = p->in_ump3;
	uint32_t room = hrw_ring_room(client);
	uint32_t cell = p->in_write;
	int lost = 0;
	// Plain events first, as a run brings them: classic, of fixed length,
	// one cell each, while the ring has room.
	const int fit = static_cast<uint32_t>(n) < room ? n : static_cast<int>(room);
	int i = 0;
	for (; i < fit; i++) {
		const snd_seq_event *ev = &evs[i];
		if ((ev->flags & SNDRV_SEQ_EVENT_UMP) ||
		    (ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE)
			break;
		const uint32_t slot = (cell + static_cast<uint32_t>(i)) % HRW_IN_RING_SIZE;
		ring[slot] = *ev;
		ring[slot].dest = dest;
		ump3[slot] = 0;
	}
	cell += static_cast<uint32_t>(i);
	room -= static_cast<uint32_t>(i);
	for (; i < n; i++) {
		const snd_seq_event *ev = &evs[i];
		const uint32_t slot = cell % HRW_IN_RING_SIZE;
		const uint8_t flags = ev->flags;
		// The common case, a classic event of fixed length: one cell.
		if (!(flags & SNDRV_SEQ_EVENT_UMP) &&
		    (flags & SNDRV_SEQ_EVENT_LENGTH_MASK) != SNDRV_SEQ_EVENT_LENGTH_VARIABLE) {
			if (room == 0) {
				lost++;
				continue;
			}
			room--;
			ring[slot] = *ev;
			ring[slot].dest = dest;
			ump3[slot] = 0;
			cell++;
			continue;
		}
		const uint32_t cells = hrw_event_cells(ev);
		if (room < cells) {
			lost++;
			continue;
		}
		room -= cells;
		snd_seq_event &head = ring[slot];
		head = *ev;
		head.dest = dest;
		ump3[slot] = hrw_ump3(ev);
		if (cells > 1) {
			// The data follows in the cells after the record, as the
			// reader takes it: the record's pointer slot cleared, the last
			// cell's tail zeroed.
			const uint32_t len = hrw_ext_len(ev);
			head.data.ext.len = len;
			memset(head.data.ext.ptr, 0, sizeof(head.data.ext.ptr));
			memset(&ring[(cell + cells - 1) % HRW_IN_RING_SIZE], 0, HRW_CELL_SIZE);
			hrw_ring_bytes_in(client, cell + 1, hrw_ext_data(ev), len);
		}
		cell += cells;
	}
	p->in_write = cell;
	// The reader learns of a loss at its next read, and is woken once,
	// when the caller's turn under the lock ends.
	if (lost != 0)
		client->status |= HRW_OVERRUN;
	if (lost != n)
		hrw_bit_set(hrw_wake_pending, client->number);
	return lost;
}

bool
hrw_ring_fits(hrw_client *client, uint32_t cells)
{
	if (hrw_ring_room(client) >= cells)
		return true;
	client->status |= HRW_OVERRUN;
	return false;
}
