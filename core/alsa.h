// The sequencer wire format: the 28-byte event record, the control-request
// structures in their 64-bit layout, and the constants of the protocol.
//
// These are harrowd's own definitions, laid out byte for byte as client
// programs expect them; tests/unit/abi_test.cc checks every size, offset and
// constant used here against the system's published interface header.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- addresses and times -------------------------------------------------

struct snd_seq_addr {
	// Both halves are single bytes, so an address has alignment 1 and can sit at an odd offset;
	// snd_seq_remove_events relies on this to put `dest` at 13.
	uint8_t client;
	uint8_t port;
};

// Four bytes in all, small enough for the event data, where it names the two ends of a connection
// instead of one address.
struct snd_seq_connect {
	snd_seq_addr sender;
	snd_seq_addr dest;
};

struct snd_seq_real_time {
	uint32_t tv_sec;
	uint32_t tv_nsec;
};

// The union itself does not say which member is live. In an event, bit 0 of `flags` decides: clear
// means `tick`, set means `time`. Both start at offset 0, so reading the wrong one turns a tick
// count into seconds.
union snd_seq_timestamp {
	uint32_t tick;
	snd_seq_real_time time;
};

// ---- event data forms ----------------------------------------------------

struct snd_seq_ev_note {
	uint8_t channel;
	uint8_t note;
	uint8_t velocity;
	uint8_t off_velocity;
	// Used by SNDRV_SEQ_EVENT_NOTE, which carries a note's whole length in one event. The separate
	// note-on and note-off events have no need of it.
	uint32_t duration;
};

struct snd_seq_ev_ctrl {
	uint8_t channel;
	// Spells out the gap that would otherwise be implicit padding, keeping `param` at offset 4 and
	// `value` at 8.
	uint8_t unused[3];
	uint32_t param;
	int32_t value;
};

// Inside the daemon `ptr` never points anywhere: it holds up to 8 bytes of
// SysEx data inline, `len` of them meaningful.
struct __attribute__((packed)) snd_seq_ev_ext {
	// The two top bits are not part of the length in this protocol; SNDRV_SEQ_EXT_MASK covers
	// them, and they must be masked off before the value is used as a byte count.
	uint32_t len;
	// Declared as bytes because an ordinary aligned 8-byte pointer would move to offset 8 and
	// stretch the data union from 12 bytes to 16. When an event's data follows it in the input
	// ring, hrw_ring_append clears these bytes.
	uint8_t ptr[8];
};

struct snd_seq_queue_skew {
	uint32_t value;
	uint32_t base;
};

struct snd_seq_ev_queue_control {
	uint8_t queue;
	uint8_t pad[3];
	// The event type selects the member. The widest ones take 8 bytes, which with the 4 bytes
	// ahead of them fill the 12-byte event data exactly, so nothing wider fits here.
	union {
		int32_t value;
		snd_seq_timestamp time;
		uint32_t position;
		snd_seq_queue_skew skew;
		uint32_t d32[2];
		uint8_t d8[8];
	} param;
};

// Each form must fit in 12 bytes, since a larger one would lengthen every event record. The raw
// views reach all 12 bytes, while shorter forms such as `note` (8 bytes) or `addr` (2) leave the
// tail untouched when written.
union snd_seq_event_data {
	snd_seq_ev_note note;
	snd_seq_ev_ctrl control;
	uint8_t raw8[12];
	uint32_t raw32[3];
	snd_seq_ev_ext ext;
	snd_seq_ev_queue_control queue;
	snd_seq_timestamp time;
	snd_seq_addr addr;
	snd_seq_connect connect;
};

// The fields pack without padding: 4 single bytes, 8 of time, 2 + 2 of addresses and 12 of data
// make 28.
struct snd_seq_event {
	uint8_t type;
	uint8_t flags;
	int8_t tag;
	uint8_t queue;
	// Two flag bits govern this field: bit 0 picks ticks or real time, bit 1 picks an absolute
	// time or one relative to the present.
	snd_seq_timestamp time;
	snd_seq_addr source;
	snd_seq_addr dest;
	// `type` tells which form is valid, and the length bits in `flags` tell whether it is complete
	// in itself or `ext` describes further data.
	snd_seq_event_data data;
};

// These checks stop the build when a field is added, widened or moved, before a client can read a
// record at the wrong offsets.
static_assert(sizeof(snd_seq_event) == 28);
static_assert(offsetof(snd_seq_event, queue) == 3);
static_assert(offsetof(snd_seq_event, time) == 4);
static_assert(offsetof(snd_seq_event, source) == 12);
static_assert(offsetof(snd_seq_event, dest) == 14);
static_assert(offsetof(snd_seq_event, data) == 16);
static_assert(sizeof(snd_seq_event_data) == 12);
static_assert(offsetof(snd_seq_ev_ext, ptr) == 4);
static_assert(offsetof(snd_seq_ev_ctrl, param) == 4);
static_assert(offsetof(snd_seq_ev_ctrl, value) == 8);
static_assert(offsetof(snd_seq_ev_queue_control, param) == 4);

// The 32-byte record that clients of MIDI version 1 or 2 read and write:
// the classic header, then either the classic data or, with
// SNDRV_SEQ_EVENT_UMP in `flags`, one UMP packet of up to four words.
struct snd_seq_ump_event {
	// The first 16 bytes match snd_seq_event field for field, so the header means the same in both
	// records, and `flags` can be read before the payload form is known.
	uint8_t type;
	uint8_t flags;
	int8_t tag;
	uint8_t queue;
	snd_seq_timestamp time;
	snd_seq_addr source;
	snd_seq_addr dest;
	// The UMP form needs 16 bytes and the classic form 12. A classic event therefore leaves the
	// last 4 bytes of the record outside `data`, and they have to be set separately if they are to
	// have a known value.
	union {
		snd_seq_event_data data;
		uint32_t ump[4];
	};
};

static_assert(sizeof(snd_seq_ump_event) == 32);
static_assert(offsetof(snd_seq_ump_event, ump) == 16);

// ---- control-request structures -----------------------------------------

struct snd_seq_system_info {
	int32_t queues;
	int32_t clients;
	int32_t ports;
	int32_t channels;
	int32_t cur_clients;
	int32_t cur_queues;
	// Six 4-byte counts and these 24 bytes make 48, or 0x30, the size encoded in
	// SNDRV_SEQ_IOCTL_SYSTEM_INFO.
	char reserved[24];
};

struct snd_seq_running_info {
	uint8_t client;
	uint8_t big_endian;
	uint8_t cpu_mode;
	uint8_t pad;
	uint8_t reserved[12];
};

struct snd_seq_client_info {
	int32_t client;
	int32_t type;
	char name[64];
	uint32_t filter;
	uint8_t multicast_filter[8];
	// 32 bytes give 256 bits, one for each value the 8-bit event type can take. The map matters
	// only while SNDRV_SEQ_FILTER_USE_EVENT is set in `filter`.
	uint8_t event_filter[32];
	int32_t num_ports;
	int32_t event_lost;
	int32_t card;
	int32_t pid;
	// Protocol 1.0.3 on; to older clients these are reserved bytes.
	uint32_t midi_version;  // SNDRV_SEQ_CLIENT_LEGACY_MIDI, _UMP_MIDI_1_0, _UMP_MIDI_2_0
	// Group numbers are also bit numbers: filtering out groupless messages and group 3 gives 1 | 1
	// << 3, or 9.
	uint32_t group_filter;  // bit 0 groupless messages, bits 1..16 groups 1..16 filtered out
	// The two fields above were taken out of this area. Any further field must shrink it by the
	// same number of bytes, so that 140 + 48 stays 188.
	char reserved[48];
};

struct snd_seq_client_pool {
	int32_t client;
	int32_t output_pool;
	int32_t input_pool;
	// A threshold, not a count: the free output space at which a waiting writer is to be
	// considered ready. The two fields after it report how much is free now.
	int32_t output_room;
	int32_t output_free;
	int32_t input_free;
	char reserved[64];
};

struct snd_seq_remove_events {
	// A set of SNDRV_SEQ_REMOVE_* bits. They say which pools to search and which of the fields
	// below act as conditions; a field whose bit is clear is not a condition, whatever it holds.
	uint32_t remove_mode;
	snd_seq_timestamp time;
	uint8_t queue;
	snd_seq_addr dest;
	uint8_t channel;
	int32_t type;
	int8_t tag;
	// The compiler leaves three bytes of padding after `tag`, so this area starts at offset 24 and
	// its 40 bytes end the record at 64.
	int32_t reserved[10];
};

struct snd_seq_port_info {
	snd_seq_addr addr;
	char name[64];
	// Two bytes of padding come before this field, because the address and name end at 66 and a
	// 32-bit field needs offset 68.
	uint32_t capability;
	uint32_t type;
	int32_t midi_channels;
	int32_t midi_voices;
	int32_t synth_voices;
	int32_t read_use;
	int32_t write_use;
	// A fixed 64-bit integer keeps the slot 8 bytes wide whatever the size of a pointer in the
	// build. It falls at 96, a multiple of 8, so no padding is needed before it.
	uint64_t kernel;  // a pointer in the published layout; must be zero
	uint32_t flags;
	// The queue whose clock stamps events for this port; it has meaning when
	// SNDRV_SEQ_PORT_FLG_TIMESTAMP is set in `flags`.
	uint8_t time_queue;
	// Protocol 1.0.3 on; to older clients these are reserved bytes.
	uint8_t direction;  // SNDRV_SEQ_PORT_DIR_*
	uint8_t ump_group;  // 0 the whole endpoint, 1..16 that group
	char reserved[57];
};

// `locked` is bit 0 of the byte at offset 8 (a one-bit field there).
struct snd_seq_queue_info {
	int32_t queue;
	int32_t owner;
	// The other seven bits belong to no field, so test bit 0 alone and not the whole byte.
	uint8_t locked;
	char name[64];
	// `name` starts at the odd offset 9 and ends at 73; these three bytes bring `flags` to 76.
	uint8_t pad[3];
	uint32_t flags;
	char reserved[60];
};

struct snd_seq_queue_status {
	int32_t queue;
	int32_t events;
	uint32_t tick;
	// Here the tick and the real time are separate fields, not a snd_seq_timestamp union, so one
	// reply reports the queue's position in both units.
	snd_seq_real_time time;
	int32_t running;
	int32_t flags;
	char reserved[64];
};

struct snd_seq_queue_tempo {
	int32_t queue;
	// The length of a quarter note in units of `tempo_base` nanoseconds. With a base of 1000,
	// 500000 is half a second, or 120 beats a minute; with a base of 10 the same tempo is
	// 50000000.
	uint32_t tempo;
	int32_t ppq;
	// A ratio with `skew_base` that scales the queue's speed; equal values mean normal speed.
	uint32_t skew_value;
	uint32_t skew_base;
	// Protocol 1.0.4 on: ns per tempo unit, 10 or 1000 (0 from older
	// clients, read as 1000).
	uint16_t tempo_base;
	char reserved[22];
};

struct snd_seq_queue_timer {
	int32_t queue;
	int32_t type;
	union {
		struct {
			// The timer identity is held as plain bytes, 20 of them, which puts `resolution` at 8
			// + 20 = 28.
			uint8_t id[20];
			uint32_t resolution;
		} alsa;
	} u;
	char reserved[64];
};

struct snd_seq_queue_client {
	int32_t queue;
	int32_t client;
	int32_t used;
	char reserved[64];
};

struct snd_seq_port_subscribe {
	snd_seq_addr sender;
	snd_seq_addr dest;
	uint32_t voices;
	// SNDRV_SEQ_PORT_SUBS_* bits. `queue` below supplies the time when the timestamp bit is set.
	uint32_t flags;
	uint8_t queue;
	uint8_t pad[3];
	char reserved[64];
};

// SNDRV_SEQ_IOCTL_{GET,SET}_CLIENT_UMP_INFO: `type` 0 is the endpoint
// (snd_ump_endpoint_info), 1 + n function block n (snd_ump_block_info).
struct __attribute__((packed)) snd_seq_client_ump_info {
	int32_t client;
	int32_t type;
	// Larger than either record it can carry: the endpoint takes 328 bytes and a block 180. The
	// rest of the buffer lies beyond the record.
	uint8_t info[512];
};

// The UMP endpoint and function-block records that a UMP client stores with
// the daemon; harrowd keeps their bytes and reads none of them.
struct __attribute__((packed)) snd_ump_endpoint_info {
	int32_t card;
	int32_t device;
	uint32_t flags;
	uint32_t protocol_caps;
	uint32_t protocol;
	uint32_t num_blocks;
	uint16_t version;
	uint16_t family_id;
	uint16_t model_id;
	// This field falls at offset 30, which is not a multiple of 4. Without the packed attribute
	// two bytes would be inserted here and everything after it would shift; for the same reason,
	// do not take its address as an ordinary uint32_t pointer.
	uint32_t manufacturer_id;
	uint8_t sw_revision[4];
	uint16_t padding;
	uint8_t name[128];
	uint8_t product_id[128];
	uint8_t reserved[32];
};

struct __attribute__((packed)) snd_ump_block_info {
	int32_t card;
	int32_t device;
	uint8_t block_id;
	uint8_t direction;
	uint8_t active;
	uint8_t first_group;
	// Counts groups from `first_group` on, so the two fields together describe one contiguous
	// range.
	uint8_t num_groups;
	uint8_t midi_ci_version;
	uint8_t sysex8_streams;
	uint8_t ui_hint;
	uint32_t flags;
	uint8_t name[128];
	uint8_t reserved[32];
};

struct snd_seq_query_subs {
	snd_seq_addr root;
	int32_t type;
	// The position of the wanted entry in the root port's list. A caller walks the list by raising
	// it from 0 and compares it with `num_subs` to know when to stop.
	int32_t index;
	int32_t num_subs;
	snd_seq_addr addr;
	uint8_t queue;
	uint32_t flags;
	char reserved[64];
};

// The sizes of the request structures recur inside the command words at the end of the file. Those
// are literal numbers, so a changed size here has to be carried over there by hand.
static_assert(sizeof(snd_seq_system_info) == 48);
static_assert(sizeof(snd_seq_running_info) == 16);
static_assert(sizeof(snd_seq_client_info) == 188);
static_assert(offsetof(snd_seq_client_info, filter) == 72);
static_assert(offsetof(snd_seq_client_info, event_filter) == 84);
static_assert(offsetof(snd_seq_client_info, num_ports) == 116);
static_assert(offsetof(snd_seq_client_info, event_lost) == 120);
static_assert(offsetof(snd_seq_client_info, midi_version) == 132);
static_assert(offsetof(snd_seq_client_info, group_filter) == 136);
static_assert(sizeof(snd_seq_client_pool) == 88);
static_assert(sizeof(snd_seq_remove_events) == 64);
static_assert(offsetof(snd_seq_remove_events, queue) == 12);
static_assert(offsetof(snd_seq_remove_events, dest) == 13);
static_assert(offsetof(snd_seq_remove_events, channel) == 15);
static_assert(offsetof(snd_seq_remove_events, type) == 16);
static_assert(offsetof(snd_seq_remove_events, tag) == 20);
static_assert(sizeof(snd_seq_port_info) == 168);
static_assert(offsetof(snd_seq_port_info, capability) == 68);
static_assert(offsetof(snd_seq_port_info, read_use) == 88);
static_assert(offsetof(snd_seq_port_info, kernel) == 96);
static_assert(offsetof(snd_seq_port_info, flags) == 104);
static_assert(offsetof(snd_seq_port_info, time_queue) == 108);
static_assert(offsetof(snd_seq_port_info, ump_group) == 110);
static_assert(sizeof(snd_seq_queue_info) == 140);
static_assert(offsetof(snd_seq_queue_info, locked) == 8);
static_assert(offsetof(snd_seq_queue_info, name) == 9);
static_assert(offsetof(snd_seq_queue_info, flags) == 76);
static_assert(offsetof(snd_seq_queue_info, reserved) == 80);
static_assert(sizeof(snd_seq_queue_status) == 92);
static_assert(offsetof(snd_seq_queue_status, running) == 20);
static_assert(sizeof(snd_seq_queue_tempo) == 44);
static_assert(offsetof(snd_seq_queue_tempo, tempo_base) == 20);
static_assert(sizeof(snd_seq_client_ump_info) == 520);
static_assert(sizeof(snd_ump_endpoint_info) == 328);
static_assert(sizeof(snd_ump_block_info) == 180);
static_assert(sizeof(snd_seq_queue_timer) == 96);
static_assert(offsetof(snd_seq_queue_timer, u) == 8);
static_assert(offsetof(snd_seq_queue_timer, u.alsa.resolution) == 28);
static_assert(sizeof(snd_seq_queue_client) == 76);
static_assert(sizeof(snd_seq_port_subscribe) == 80);
static_assert(offsetof(snd_seq_port_subscribe, flags) == 8);
static_assert(offsetof(snd_seq_port_subscribe, queue) == 12);
static_assert(sizeof(snd_seq_query_subs) == 88);
static_assert(offsetof(snd_seq_query_subs, addr) == 16);
static_assert(offsetof(snd_seq_query_subs, queue) == 18);
static_assert(offsetof(snd_seq_query_subs, flags) == 20);

// ---- constants ----------------------------------------------------------

// Event types the daemon makes or acts on.
constexpr uint8_t SNDRV_SEQ_EVENT_NOTE = 5;
constexpr uint8_t SNDRV_SEQ_EVENT_NOTEON = 6;
constexpr uint8_t SNDRV_SEQ_EVENT_NOTEOFF = 7;
constexpr uint8_t SNDRV_SEQ_EVENT_KEYPRESS = 8;
constexpr uint8_t SNDRV_SEQ_EVENT_CONTROLLER = 10;
constexpr uint8_t SNDRV_SEQ_EVENT_PGMCHANGE = 11;
constexpr uint8_t SNDRV_SEQ_EVENT_CHANPRESS = 12;
constexpr uint8_t SNDRV_SEQ_EVENT_PITCHBEND = 13;
// Unlike a plain controller event, this one carries a 14-bit value in a single event.
constexpr uint8_t SNDRV_SEQ_EVENT_CONTROL14 = 14;
constexpr uint8_t SNDRV_SEQ_EVENT_NONREGPARAM = 15;
constexpr uint8_t SNDRV_SEQ_EVENT_REGPARAM = 16;
constexpr uint8_t SNDRV_SEQ_EVENT_SONGPOS = 20;
constexpr uint8_t SNDRV_SEQ_EVENT_SONGSEL = 21;
constexpr uint8_t SNDRV_SEQ_EVENT_QFRAME = 22;
constexpr uint8_t SNDRV_SEQ_EVENT_TIMESIGN = 23;
constexpr uint8_t SNDRV_SEQ_EVENT_KEYSIGN = 24;
constexpr uint8_t SNDRV_SEQ_EVENT_START = 30;
constexpr uint8_t SNDRV_SEQ_EVENT_CONTINUE = 31;
constexpr uint8_t SNDRV_SEQ_EVENT_STOP = 32;
constexpr uint8_t SNDRV_SEQ_EVENT_SETPOS_TICK = 33;
constexpr uint8_t SNDRV_SEQ_EVENT_SETPOS_TIME = 34;
constexpr uint8_t SNDRV_SEQ_EVENT_TEMPO = 35;
constexpr uint8_t SNDRV_SEQ_EVENT_CLOCK = 36;
constexpr uint8_t SNDRV_SEQ_EVENT_TICK = 37;
constexpr uint8_t SNDRV_SEQ_EVENT_QUEUE_SKEW = 38;
constexpr uint8_t SNDRV_SEQ_EVENT_TUNE_REQUEST = 40;
constexpr uint8_t SNDRV_SEQ_EVENT_RESET = 41;
constexpr uint8_t SNDRV_SEQ_EVENT_SENSING = 42;
constexpr uint8_t SNDRV_SEQ_EVENT_ECHO = 50;
// From here to SNDRV_SEQ_EVENT_PORT_EXIT and PORT_CHANGE the announcements describe one client or
// port, in `data.addr`; the two subscription events after them need both ends and use
// `data.connect`.
constexpr uint8_t SNDRV_SEQ_EVENT_CLIENT_START = 60;
constexpr uint8_t SNDRV_SEQ_EVENT_CLIENT_EXIT = 61;
constexpr uint8_t SNDRV_SEQ_EVENT_CLIENT_CHANGE = 62;
constexpr uint8_t SNDRV_SEQ_EVENT_PORT_START = 63;
constexpr uint8_t SNDRV_SEQ_EVENT_PORT_EXIT = 64;
constexpr uint8_t SNDRV_SEQ_EVENT_PORT_CHANGE = 65;
constexpr uint8_t SNDRV_SEQ_EVENT_PORT_SUBSCRIBED = 66;
constexpr uint8_t SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED = 67;
// A variable-length type: its bytes are described by `data.ext` and do not fit the fixed forms.
constexpr uint8_t SNDRV_SEQ_EVENT_SYSEX = 130;
constexpr uint8_t SNDRV_SEQ_EVENT_BOUNCE = 131;
constexpr uint8_t SNDRV_SEQ_EVENT_USR_VAR0 = 135;
constexpr uint8_t SNDRV_SEQ_EVENT_USR_VAR4 = 139;
constexpr uint8_t SNDRV_SEQ_EVENT_NONE = 255;

// Event flags.
constexpr uint8_t SNDRV_SEQ_TIME_STAMP_TICK = 0;
constexpr uint8_t SNDRV_SEQ_TIME_STAMP_REAL = 1 << 0;
constexpr uint8_t SNDRV_SEQ_TIME_STAMP_MASK = 1 << 0;
constexpr uint8_t SNDRV_SEQ_TIME_MODE_ABS = 0;
constexpr uint8_t SNDRV_SEQ_TIME_MODE_REL = 1 << 1;
constexpr uint8_t SNDRV_SEQ_TIME_MODE_MASK = 1 << 1;
constexpr uint8_t SNDRV_SEQ_EVENT_LENGTH_FIXED = 0;
constexpr uint8_t SNDRV_SEQ_EVENT_LENGTH_VARIABLE = 1 << 2;
constexpr uint8_t SNDRV_SEQ_EVENT_LENGTH_VARUSR = 2 << 2;
// The length is a two-bit field, not two independent flags. Compare `flags & 12` with 0, 4 or 8
// instead of testing single bits.
constexpr uint8_t SNDRV_SEQ_EVENT_LENGTH_MASK = 3 << 2;
constexpr uint8_t SNDRV_SEQ_EVENT_UMP = 1 << 5;  // data holds a UMP packet
constexpr uint32_t SNDRV_SEQ_EXT_MASK = 0xc0000000u;

// Special addresses.
constexpr uint8_t SNDRV_SEQ_QUEUE_DIRECT = 253;
constexpr uint8_t SNDRV_SEQ_CLIENT_SYSTEM = 0;
constexpr uint8_t SNDRV_SEQ_PORT_SYSTEM_TIMER = 0;
// The system client makes this port readable and open to read subscriptions only, while the timer
// port can be written to as well.
constexpr uint8_t SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE = 1;
// Equal to SNDRV_SEQ_QUEUE_DIRECT, but the two never compete: this one is for address bytes, the
// other for an event's `queue` byte.
constexpr uint8_t SNDRV_SEQ_ADDRESS_UNKNOWN = 253;
constexpr uint8_t SNDRV_SEQ_ADDRESS_SUBSCRIBERS = 254;
constexpr uint8_t SNDRV_SEQ_ADDRESS_BROADCAST = 255;

// Protocol versions: (major << 16) | (minor << 8) | subminor.
constexpr int32_t HRW_PROTOCOL_1_0_3 = 0x010003;  // UMP clients
// With the major number in the highest bits, versions compare correctly as plain integers:
// 0x010004 is greater than 0x010003.
constexpr int32_t HRW_PROTOCOL_1_0_4 = 0x010004;  // queue tempo base

// Client types, MIDI versions and filter.
constexpr int32_t USER_CLIENT = 1;
constexpr int32_t KERNEL_CLIENT = 2;
constexpr uint32_t SNDRV_SEQ_CLIENT_LEGACY_MIDI = 0;
constexpr uint32_t SNDRV_SEQ_CLIENT_UMP_MIDI_1_0 = 1;
constexpr uint32_t SNDRV_SEQ_CLIENT_UMP_MIDI_2_0 = 2;
constexpr uint32_t SNDRV_SEQ_FILTER_BROADCAST = 1u << 0;
constexpr uint32_t SNDRV_SEQ_FILTER_NO_CONVERT = 1u << 30;
// The unsigned 1u matters here, since bit 31 is the sign bit of a plain int.
constexpr uint32_t SNDRV_SEQ_FILTER_USE_EVENT = 1u << 31;

// Port capabilities, types and flags.
constexpr uint32_t SNDRV_SEQ_PORT_CAP_READ = 1 << 0;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_WRITE = 1 << 1;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_SYNC_READ = 1 << 2;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_SYNC_WRITE = 1 << 3;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_DUPLEX = 1 << 4;
// Separate from SNDRV_SEQ_PORT_CAP_READ: that bit permits reading from the port, this one permits
// subscriptions to it. The system client's ports set both.
constexpr uint32_t SNDRV_SEQ_PORT_CAP_SUBS_READ = 1 << 5;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_SUBS_WRITE = 1 << 6;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_NO_EXPORT = 1 << 7;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_INACTIVE = 1 << 8;
constexpr uint32_t SNDRV_SEQ_PORT_CAP_UMP_ENDPOINT = 1 << 9;
constexpr uint32_t SNDRV_SEQ_PORT_TYPE_SPECIFIC = 1 << 0;
constexpr uint32_t SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC = 1 << 1;
constexpr uint32_t SNDRV_SEQ_PORT_TYPE_MIDI_UMP = 1 << 7;
constexpr uint32_t SNDRV_SEQ_PORT_TYPE_HARDWARE = 1 << 16;
constexpr uint32_t SNDRV_SEQ_PORT_TYPE_PORT = 1 << 19;
constexpr uint32_t SNDRV_SEQ_PORT_TYPE_APPLICATION = 1 << 20;
constexpr uint32_t SNDRV_SEQ_PORT_FLG_GIVEN_PORT = 1 << 0;
constexpr uint32_t SNDRV_SEQ_PORT_FLG_TIMESTAMP = 1 << 1;
// Chooses real time over ticks for the stamp, so it has an effect only together with
// SNDRV_SEQ_PORT_FLG_TIMESTAMP.
constexpr uint32_t SNDRV_SEQ_PORT_FLG_TIME_REAL = 1 << 2;
constexpr uint32_t SNDRV_SEQ_PORT_FLG_IS_MIDI1 = 1 << 3;
constexpr uint8_t SNDRV_SEQ_PORT_DIR_UNKNOWN = 0;
constexpr uint8_t SNDRV_SEQ_PORT_DIR_INPUT = 1;
constexpr uint8_t SNDRV_SEQ_PORT_DIR_OUTPUT = 2;
constexpr uint8_t SNDRV_SEQ_PORT_DIR_BIDIRECTION = 3;
constexpr int32_t SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT = 0;
constexpr int32_t SNDRV_SEQ_CLIENT_UMP_INFO_BLOCK = 1;
// Blocks count from 0, so the highest is 31 and the `type` values that name a block run from 1 to
// 32.
constexpr int HRW_UMP_MAX_BLOCKS = 32;

// Subscriptions.
constexpr uint32_t SNDRV_SEQ_PORT_SUBS_EXCLUSIVE = 1 << 0;
constexpr uint32_t SNDRV_SEQ_PORT_SUBS_TIMESTAMP = 1 << 1;
constexpr uint32_t SNDRV_SEQ_PORT_SUBS_TIME_REAL = 1 << 2;
constexpr int32_t SNDRV_SEQ_QUERY_SUBS_READ = 0;
constexpr int32_t SNDRV_SEQ_QUERY_SUBS_WRITE = 1;

// Queues and event removal.
constexpr int32_t SNDRV_SEQ_TIMER_ALSA = 0;
constexpr uint32_t SNDRV_SEQ_REMOVE_INPUT = 1 << 0;
constexpr uint32_t SNDRV_SEQ_REMOVE_OUTPUT = 1 << 1;
constexpr uint32_t SNDRV_SEQ_REMOVE_DEST = 1 << 2;
constexpr uint32_t SNDRV_SEQ_REMOVE_DEST_CHANNEL = 1 << 3;
constexpr uint32_t SNDRV_SEQ_REMOVE_TIME_BEFORE = 1 << 4;
constexpr uint32_t SNDRV_SEQ_REMOVE_TIME_AFTER = 1 << 5;
// Says how to read the `time` union for the two time conditions above: as ticks when set, as real
// time when clear.
constexpr uint32_t SNDRV_SEQ_REMOVE_TIME_TICK = 1 << 6;
constexpr uint32_t SNDRV_SEQ_REMOVE_EVENT_TYPE = 1 << 7;
// Keeps note-off events out of the removal, so that notes already sounding can still end.
constexpr uint32_t SNDRV_SEQ_REMOVE_IGNORE_OFF = 1 << 8;
constexpr uint32_t SNDRV_SEQ_REMOVE_TAG_MATCH = 1 << 9;

// Control-request command words, in the BSD encoding the dispatcher serves:
// bit 31 copy in, bit 30 copy out, bits 16..28 the size, 0x20000000 no data.
constexpr uint32_t SNDRV_SEQ_IOCTL_PVERSION = 0x40045300;
constexpr uint32_t SNDRV_SEQ_IOCTL_CLIENT_ID = 0x40045301;
// Decoded: 0xc0000000 is both directions, 0x030 the 48-byte size, 0x53 the request group and 0x02
// the number. Linux gives bits 31 and 30 the opposite meanings, so one-way words built by its
// macros do not match these.
constexpr uint32_t SNDRV_SEQ_IOCTL_SYSTEM_INFO = 0xc0305302;
constexpr uint32_t SNDRV_SEQ_IOCTL_RUNNING_MODE = 0xc0105303;
constexpr uint32_t SNDRV_SEQ_IOCTL_USER_PVERSION = 0x80045304;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_CLIENT_INFO = 0xc0bc5310;
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_CLIENT_INFO = 0x80bc5311;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO = 0xc2085312;
// Both direction bits are set although this is a set request, unlike
// SNDRV_SEQ_IOCTL_SET_CLIENT_INFO. The size 0x208 is 520 and reaches past the low byte of the
// upper half, so extract it with the full 13-bit mask.
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO = 0xc2085313;
constexpr uint32_t SNDRV_SEQ_IOCTL_CREATE_PORT = 0xc0a85320;
constexpr uint32_t SNDRV_SEQ_IOCTL_DELETE_PORT = 0x80a85321;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_PORT_INFO = 0xc0a85322;
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_PORT_INFO = 0x80a85323;
constexpr uint32_t SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT = 0x80505330;
constexpr uint32_t SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT = 0x80505331;
constexpr uint32_t SNDRV_SEQ_IOCTL_CREATE_QUEUE = 0xc08c5332;
constexpr uint32_t SNDRV_SEQ_IOCTL_DELETE_QUEUE = 0x808c5333;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_QUEUE_INFO = 0xc08c5334;
// Copies the structure back as well as in, whereas SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO only copies in.
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_QUEUE_INFO = 0xc08c5335;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE = 0xc08c5336;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS = 0xc05c5340;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO = 0xc02c5341;
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO = 0x802c5342;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER = 0xc0605345;
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER = 0x80605346;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT = 0xc04c5349;
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT = 0x804c534a;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_CLIENT_POOL = 0xc058534b;
constexpr uint32_t SNDRV_SEQ_IOCTL_SET_CLIENT_POOL = 0x8058534c;
constexpr uint32_t SNDRV_SEQ_IOCTL_REMOVE_EVENTS = 0x8040534e;
constexpr uint32_t SNDRV_SEQ_IOCTL_QUERY_SUBS = 0xc058534f;
constexpr uint32_t SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION = 0xc0505350;
constexpr uint32_t SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT = 0xc0bc5351;
constexpr uint32_t SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT = 0xc0a85352;
// The last two words belong to the general file-control group 0x66, not the sequencer's 0x53. Each
// copies in a 4-byte integer.
constexpr uint32_t HRW_FIOASYNC = 0x8004667d;
constexpr uint32_t HRW_FIONBIO = 0x8004667e;
