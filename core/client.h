// Clients: every open of the device is a user client, every present MIDI
// device a device client.  Both are hrw_client records on hrw_clients, in
// order of creation, sharing the numbers 1..191 (smallest free first), and
// in hrw_client_table under their numbers; the system client stands in
// slot 0.  The record is what every client has; a program's client carries
// its program part (hrw_program: the input ring, the open file, the UMP
// records) and a device's its device part (device/device.h: the read
// descriptor, the parser), each allocated with the client by whoever makes
// that kind.  Everything here is guarded by hrw_mtx.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/limits.h"
#include "core/list.h"
#include "core/lock.h"

// A user client's input ring and output pool, in cells of 28 bytes (an
// event takes one, a variable-length one one more for each 28 bytes of its
// data); SET_CLIENT_POOL may make either smaller (input_pool, output_pool
// below), never larger.
constexpr uint32_t HRW_IN_RING_SIZE = 1024;
constexpr int32_t HRW_POOL_SIZE = 1024;
// The most data a variable-length event may carry: what fits in a pool
// (or an input ring) beside its record.
constexpr uint32_t HRW_MAX_EXT_LEN = (HRW_POOL_SIZE - 1) * sizeof(snd_seq_event);
static_assert(HRW_IN_RING_SIZE == HRW_POOL_SIZE, "a pool's largest event must fit an empty ring");

// status bits
constexpr uint8_t HRW_CAN_RECEIVE = 1 << 0;   // events may be delivered to it
constexpr uint8_t HRW_CAN_SEND = 1 << 1;      // it may write; poll reports room
constexpr uint8_t HRW_READER_BUSY = 1 << 2;   // a read is in progress
constexpr uint8_t HRW_WRITER_BUSY = 1 << 3;   // a write is in progress
constexpr uint8_t HRW_OVERRUN = 1 << 4;       // its input ring dropped an event since the last read
constexpr uint8_t HRW_READER_WAITS = 1 << 5;  // a read waits on the client's input cv

struct cuse_file;
struct hrw_sysex_gather;
struct hrw_sched_event;

struct hrw_midi_out_buf;
struct hrw_device_part;
struct hrw_port;

// What only a client that a program opened has: the input ring its reads
// take events from, the open file the host answers its kept reads on, and
// the UMP endpoint and blocks the program describes itself with.
// Allocated and freed with the client by the open and close methods.
struct hrw_program {
	uint32_t in_write HRW_GUARDED_BY(hrw_mtx);  // free running; slot = index mod HRW_IN_RING_SIZE
	uint32_t in_read HRW_GUARDED_BY(hrw_mtx);
	snd_seq_event in_ring[HRW_IN_RING_SIZE] HRW_GUARDED_BY(hrw_mtx);
	uint32_t in_ump3[HRW_IN_RING_SIZE] HRW_GUARDED_BY(hrw_mtx);  // fourth word of a UMP event in the slot
	cuse_file *file HRW_GUARDED_BY(hrw_mtx);                     // the open file, when the host names it
	// The SysEx message the client is sending as UMP packets, gathered for
	// readers of classic events (route/route.cc): made at its first such
	// message, freed when the client goes (hrw_sysex_forget).
	hrw_sysex_gather *sysex_gather HRW_GUARDED_BY(hrw_mtx);
	uint64_t ump_info_set HRW_GUARDED_BY(hrw_mtx);  // bit 0 the endpoint, bit 1 + n block n is stored
	snd_ump_endpoint_info ump_endpoint HRW_GUARDED_BY(hrw_mtx);
	snd_ump_block_info ump_blocks[HRW_UMP_MAX_BLOCKS] HRW_GUARDED_BY(hrw_mtx);
};

// What stands behind a client: a program that opened the node (`user`), a
// MIDI device (`device`), or client 0 (`system`), which programs know as
// the kernel's "System" client: its port 0 steers the queues, its port 1
// sends the announcements.  The system client is reported as a kernel
// client; it is kept apart from `device`, since it has no device to write
// to and takes no events.
enum class hrw_client_type : int32_t { user = 1, device = 2, system = 3 };

struct hrw_client {
	hrw_tq_link<hrw_client> link HRW_GUARDED_BY(hrw_mtx);
	hrw_tq_head<hrw_port> ports HRW_GUARDED_BY(hrw_mtx);
	hrw_port *port_of[HRW_MAX_PORTS] HRW_GUARDED_BY(hrw_mtx);        // the port of each number; null: no such port
	hrw_bitset<HRW_MAX_PORTS> port_numbers HRW_GUARDED_BY(hrw_mtx);  // the numbers port_of holds
	// Type and number are set before the record is published and never
	// change; any thread that holds the record may read them.
	hrw_client_type type;
	int32_t number;
	uint8_t status HRW_GUARDED_BY(hrw_mtx);
	char name[64] HRW_GUARDED_BY(hrw_mtx);
	uint32_t filter HRW_GUARDED_BY(hrw_mtx);
	uint8_t event_filter[32] HRW_GUARDED_BY(hrw_mtx);
	int32_t event_lost HRW_GUARDED_BY(hrw_mtx);
	int32_t pool_used HRW_GUARDED_BY(hrw_mtx);
	// Of pool_used, the cells held by bytes waiting in device output
	// buffers (route/midi_out.h).
	int32_t out_cells HRW_GUARDED_BY(hrw_mtx);
	// The cells of the events it scheduled, on whatever queue holds them
	// (queue/queue.h), through their writer_link: what goes with it when it
	// goes, found without a walk of anyone else's.
	hrw_tq_head<hrw_sched_event> cells HRW_GUARDED_BY(hrw_mtx);
	int32_t output_room HRW_GUARDED_BY(hrw_mtx);
	// The pools as SET_CLIENT_POOL left them: at most output_pool of the
	// client's events wait on queues (pool_used), at most input_pool in its
	// input ring.  A client without a ring (a device's, the system
	// client) has input_pool 0.
	int32_t output_pool HRW_GUARDED_BY(hrw_mtx);
	int32_t input_pool HRW_GUARDED_BY(hrw_mtx);
	int32_t num_ports HRW_GUARDED_BY(hrw_mtx);
	// The program part of a user client, null in any other; set before the
	// record is published and never changed, like type and number.
	hrw_program *program;
	// The device part of a device client (device/device.h), null in any
	// other; made, set before the record is published and freed by device/.
	hrw_device_part *device;
	// The output buffer routing leaves a device client's bytes in
	// (route/midi_out.h), null for a client that plays nothing; made and
	// freed with the device part.
	hrw_midi_out_buf *midi_out HRW_GUARDED_BY(hrw_mtx);
	// Who it is, as client information tells: the process that opened a
	// user client, the sound card of a device client opened from an ALSA
	// raw MIDI node; -1 where there is none or it is not known.
	int32_t pid HRW_GUARDED_BY(hrw_mtx);
	int32_t card HRW_GUARDED_BY(hrw_mtx);
	// MIDI 2.0.  user_pversion is the protocol the client declared (0 when it
	// declared none); the fields older protocols keep as reserved bytes are
	// read from and shown to it only from 1.0.3 on.  midi_version above 0
	// makes the client read 32-byte records, and lets it write UMP events
	// (32 bytes each) among its classic ones.
	int32_t user_pversion HRW_GUARDED_BY(hrw_mtx);
	uint32_t midi_version HRW_GUARDED_BY(hrw_mtx);
	uint32_t group_filter HRW_GUARDED_BY(hrw_mtx);
};

// The size of the records the client reads: 28 classic, 32 UMP.
inline int
hrw_record_size(const hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	return c->midi_version != SNDRV_SEQ_CLIENT_LEGACY_MIDI ? 32 : 28;
}

// The client declared protocol `version` or later.
inline bool
hrw_speaks(const hrw_client *c, int32_t version) HRW_REQUIRES(hrw_mtx)
{
	return c->user_pversion >= version;
}

extern hrw_tq_head<hrw_client> hrw_clients HRW_GUARDED_BY(hrw_mtx);
// The client of each number; a null slot is a free number (slot 0 holds the
// system client once it is made).
extern hrw_client *hrw_client_table[HRW_MAX_CLIENTS] HRW_GUARDED_BY(hrw_mtx);
// The numbers whose slot holds a client, for walks in number order.
extern hrw_client_set hrw_client_numbers HRW_GUARDED_BY(hrw_mtx);

// The system client, or null before hrw_system_client_init.
hrw_client *hrw_system_client(void) HRW_REQUIRES(hrw_mtx);

// The smallest number no client has; HRW_MAX_CLIENTS means none is free.
int hrw_next_client_number(void) HRW_REQUIRES(hrw_mtx);

// Puts a numbered client at the end of hrw_clients and in its table slot,
// with no scheduled cells yet.
void hrw_client_insert(hrw_client *c) HRW_REQUIRES(hrw_mtx);

// The client numbered `number` (the system client for 0), or null.
inline hrw_client *
hrw_find_client(int32_t number) HRW_REQUIRES(hrw_mtx)
{
	return number >= 0 && number < HRW_MAX_CLIENTS ? hrw_client_table[number] : nullptr;
}

// Number of cells the events waiting in the client's input ring fill (0
// for a client without one).
inline uint32_t
hrw_ring_count(const hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	const hrw_program *p = c->program;
	return p != nullptr ? p->in_write - p->in_read : 0;
}

// Room left in the client's input pool (0 when it was made smaller than
// what waits, and for a client without a ring, whose input pool is 0).
inline uint32_t
hrw_ring_room(const hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	const uint32_t pool = static_cast<uint32_t>(c->input_pool), n = hrw_ring_count(c);
	return n < pool ? pool - n : 0;
}

// Appending to the client's input ring marks the client in
// hrw_wake_pending (woken by hrw_unlock); what finds no room marks the
// overrun the reader learns of at its next read.  The address is a
// parameter of its own so that a run of events is copied as it stands,
// with no store into an event just before its copy.
//
// The `n` plain events at `evs` (hrw_is_plain) as a run brings them, each
// addressed to `dest`, in order, as many as there is room for; returns how
// many found none.
int hrw_ring_append_plain(hrw_client *client, const snd_seq_event *evs, int n, snd_seq_addr dest) HRW_REQUIRES(hrw_mtx);
// One event of any kind, addressed to `dest`: all its cells (core/event.h),
// or nothing when they do not fit (false).  A variable-length event stands
// in the ring as its record (length without marker bits, pointer slot
// zero) and its data in the cells after it, the last one's tail zero: the
// form the reader takes.  A UMP event's fourth word follows its record.
bool hrw_ring_append_to(hrw_client *client, const snd_seq_event *ev, snd_seq_addr dest) HRW_REQUIRES(hrw_mtx);
// One event, to its own dest; false when it found no room.
inline bool
hrw_ring_append(hrw_client *client, const snd_seq_event *ev) HRW_REQUIRES(hrw_mtx)
{
	return hrw_ring_append_to(client, ev, ev->dest);
}
// Copies `len` bytes into or out of the ring's cells from the start of
// cell `cell` (a free-running index) on, going round the ring's end.
void hrw_ring_bytes_in(hrw_client *client, uint32_t cell, const uint8_t *src, uint32_t len) HRW_REQUIRES(hrw_mtx);
void hrw_ring_bytes_out(const hrw_client *client, uint32_t cell, uint8_t *dst, uint32_t len) HRW_REQUIRES(hrw_mtx);
// True when `cells` more cells fit in the client's input ring; false marks
// the overrun, as a refused append does.  For the events one copy of an
// event becomes, which go in together or not at all.
bool hrw_ring_fits(hrw_client *client, uint32_t cells) HRW_REQUIRES(hrw_mtx);
