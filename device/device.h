// The MIDI device table, the name filters, and the scan loop that opens,
// tests and (re)creates device clients once a second.  The table and the
// filters belong to the main thread alone.
#pragma once

#include <cstdint>

#include "core/list.h"
#include "core/lock.h"

struct hrw_client;

struct hrw_filter {
	hrw_tq_link<hrw_filter> link;
	// Borrowed from the command line, without "/dev/".  Up to its last '/'
	// it names a directory below /dev ("snd/midiC": names beginning with
	// midiC in /dev/snd).
	const char *prefix;
};

struct hrw_device {
	hrw_tq_link<hrw_device> link;
	hrw_client *client;      // the device client, or null
	const char *read_path;   // null for playback only
	const char *write_path;  // null for capture only
	char desc[64];
	int32_t read_fd;     // -1 when closed
	int32_t write_fd;    // -1 when closed
	int32_t unit;        // X of /dev/umidiX.Y, -1 when not of that form
	int32_t subunit;     // Y, 0 when absent
	bool own_paths;      // the paths were allocated by the scan (one string for both)
	char port_name[64];  // the port's name when the system names the device, else ""
	int32_t card;        // C of an ALSA raw MIDI node /dev/snd/midiC<C>D<D>, else -1
	int open_err;        // errno of the last failed open, told once with -vv
	bool waiting;        // open, but no client number was free for it (told once)
};

extern hrw_tq_head<hrw_filter> hrw_filters;
extern hrw_tq_head<hrw_device> hrw_devices;

// Adds a -F prefix: devices whose path starts with it are picked up.
void hrw_add_filter(const char *prefix);
// 0, or ENOMEM.
int hrw_add_device(const char *read_path, const char *write_path);
// One pass of both phases (tests call it directly).
void hrw_device_scan_pass(void);
// Phase 1 on `dir` ("/dev/" in the loop; ends in '/'): appends a record for
// every new character device there, or in a directory below it that a
// filter names, that matches a filter.
void hrw_device_find_new(const char *dir);
// Phase 2: opens, tests and (re)creates the clients of every device.
void hrw_device_open_all(void);
// Destroys every device client, closes the descriptors and frees all
// device and filter records (the daemon drops only devices whose node has
// gone; tests empty the table).
void hrw_device_table_clear(void);
[[noreturn]] void hrw_device_scan_loop(void);
// At start: one warning line for each -d/-C/-P path and -F directory that
// does not exist; the scan still waits for them.
void hrw_device_warn_missing(void);
// For the start-up report: a line for each device with its client, and
// one for each filter.
void hrw_device_tell(void);

// Take and release hrw_mtx themselves.  The port is named `port_name`, or
// "port-N" with `port_number` when that is null or empty; `card` is the
// sound card the client reports (-1: none).
hrw_client *hrw_create_device_client(int read_fd, int write_fd, const char *name, int port_number,
                                     const char *port_name = nullptr, int card = -1) HRW_EXCLUDES(hrw_mtx);
// Takes the client off the sequencer and frees it.
void hrw_destroy_device_client(hrw_client *client) HRW_EXCLUDES(hrw_mtx);

// Writes the device name into desc[64], the port's into port_name and its
// sound card into card, by the naming rules (see device.cc).
void hrw_device_name(hrw_device *dev);
