// The device table and the hot-plug scan.
//
// Devices come from the command line (-d, -C, -P) and from the name
// filters (-F), which the scan matches against the character devices in
// /dev once a second (and in the directories below /dev that filters
// name, such as /dev/snd for -F /dev/snd/midiC).  Every pass then opens what is closed, tests what is
// open, and destroys and re-creates a device's client whenever one of its
// descriptors was opened or lost, so devices may come and go while the
// daemon runs.  A device gets a client only when every path it has is open,
// and device clients together leave HRW_PROGRAM_NUMBERS client numbers to
// programs; an open device without a client tries again every pass.  A
// descriptor is lost when the device hangs up, when a read from it fails,
// or when its node leaves the directory; a device the scan found is then
// dropped from the table, one given on the command line is kept and opened
// again when its node comes back.
//
// The table and the filters belong to the main thread and need no lock;
// hrw_mtx is taken only to create and destroy the clients.  A lost
// descriptor is closed only after its client is gone, so no client ever
// holds a closed descriptor.
#include "device/device.h"
#include "device/part.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/lock.h"
#include "core/name.h"
#include "core/port.h"
#include "device/input.h"
#include "device/os.h"
#include "host/log.h"
#include "queue/queue.h"
#include "route/announce.h"
#include "route/midi_out.h"
#include "route/remove.h"

hrw_tq_head<hrw_filter> hrw_filters = {nullptr, &hrw_filters.first};
hrw_tq_head<hrw_device> hrw_devices = {nullptr, &hrw_devices.first};

namespace {

constexpr int HRW_SCAN_MAX = 256;  // matching names kept in one pass
// Client numbers device clients never take, so that programs can always
// open the sequencer however many devices match a filter.
constexpr int HRW_PROGRAM_NUMBERS = 8;
constexpr int HRW_DEVICE_CLIENTS_MAX = HRW_MAX_CLIENTS - 1 - HRW_PROGRAM_NUMBERS;
constexpr useconds_t HRW_SCAN_PERIOD_US = 1000000;

constexpr uint32_t HRW_DEVICE_PORT_TYPE =
	SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_HARDWARE | SNDRV_SEQ_PORT_TYPE_PORT;
constexpr uint32_t HRW_CAP_IN = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SYNC_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
constexpr uint32_t HRW_CAP_OUT =
	SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SYNC_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

bool
has_prefix(const char *s, const char *prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The paths matching a filter in one directory pass.  `sub` is the
// directory below the scanned root ("" for the root itself, else ending in
// '/'), as filters name it.
struct scan_list {
	char dir[256];
	const char *sub;
	size_t sub_len;
	char *path[HRW_SCAN_MAX];
	bool known[HRW_SCAN_MAX];
	int count;
};

// Length of the directory part of a filter's prefix, its last '/' included.
size_t
filter_dir_len(const hrw_filter *f)
{
	const char *slash = strrchr(f->prefix, '/');
	return slash != nullptr ? static_cast<size_t>(slash - f->prefix) + 1 : 0;
}

bool
matches_filter(const scan_list *sl, const char *name)
{
	for (hrw_filter *f = hrw_filters.first; f != nullptr; f = f->link.next) {
		size_t n = filter_dir_len(f);
		if (n == sl->sub_len && strncmp(f->prefix, sl->sub, n) == 0 && has_prefix(name, f->prefix + n))
			return true;
	}
	return false;
}

// The path is made only for a name that is kept: this runs for every
// character device in /dev, every second.
void
keep_if_matching(const char *name, void *ctx)
{
	scan_list *sl = static_cast<scan_list *>(ctx);
	if (sl->count >= HRW_SCAN_MAX || !matches_filter(sl, name))
		return;
	char *path;
	if (asprintf(&path, "%s%s", sl->dir, name) < 0)
		return;  // found again next pass
	sl->path[sl->count++] = path;
}

void
mark_known(scan_list *sl, const char *path)
{
	if (path == nullptr)
		return;
	auto less = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
	char **end = sl->path + sl->count;
	char **it = std::lower_bound(sl->path, end, path, less);
	if (it != end && strcmp(*it, path) == 0)
		sl->known[it - sl->path] = true;
}

hrw_device *
new_device(const char *read_path, const char *write_path)
{
	hrw_device *dev = static_cast<hrw_device *>(calloc(1, sizeof(hrw_device)));
	if (dev == nullptr)
		return nullptr;
	dev->read_path = read_path;
	dev->write_path = write_path;
	dev->read_fd = -1;
	dev->write_fd = -1;
	hrw_tq_insert_tail<&hrw_device::link>(hrw_devices, dev);
	return dev;
}

// Tests an open side (both are left non-blocking: the MIDI thread reads
// and writes them without waiting).  True when it was lost: the device hung
// up, or its node left the directory or was replaced.  The descriptor is
// still open.
bool
side_lost(int32_t fd, const char *path)
{
	return fd >= 0 && (!hrw_os_fd_alive(fd) || !hrw_os_node_present(path, fd));
}

// The MIDI thread marks a device client whose read failed or met the end
// of the file, or whose write failed or hung up: that side of the device
// has gone, whatever the descriptor tests say.
bool
side_failed(const hrw_device *dev, bool write_side)
{
	if (dev->client == nullptr)
		return false;
	hrw_lock();
	const hrw_client *c = dev->client;
	bool failed = write_side ? c->midi_out != nullptr && c->midi_out->hung_up : c->device->hung_up;
	hrw_unlock_quiet();
	return failed;
}

bool
all_open(const hrw_device *dev)
{
	return (dev->write_path == nullptr || dev->write_fd >= 0) && (dev->read_path == nullptr || dev->read_fd >= 0);
}

// A failed open is tried again every pass; with -vv its reason is told
// when it differs from the last one.
bool
open_side(hrw_device *dev, const char *path, int32_t *fd, bool write_side)
{
	if (path == nullptr || *fd >= 0)
		return false;
	*fd = write_side ? hrw_os_open_write(path) : hrw_os_open_read(path);
	if (*fd >= 0)
		return true;
	if (errno != dev->open_err) {
		dev->open_err = errno;
		hrw_log(2, "device %s: cannot open for %s: %s", path, write_side ? "writing" : "reading",
		        strerror(errno));
	}
	return false;
}

const char *
device_path(const hrw_device *dev)
{
	return dev->read_path != nullptr ? dev->read_path : dev->write_path;
}

void
close_fd(int32_t *fd)
{
	close(*fd);
	*fd = -1;
}

// Opens, tests and (re)creates one device's client; a device that is open
// but has no client (no number was free for it) tries again every pass.
// True when the scan found the device and its node has gone since: its
// client is destroyed and its descriptors closed, and the caller drops the
// record, so names that come and go do not pile up.
bool
refresh_device(hrw_device *dev)
{
	const bool node_gone = dev->own_paths && !hrw_os_node_present(dev->read_path, -1);
	const bool read_lost = node_gone || side_lost(dev->read_fd, dev->read_path) || side_failed(dev, false);
	const bool write_lost = node_gone || side_lost(dev->write_fd, dev->write_path) || side_failed(dev, true);
	bool changed = read_lost || write_lost;
	if (!node_gone) {
		changed |= open_side(dev, dev->read_path, &dev->read_fd, false);
		changed |= open_side(dev, dev->write_path, &dev->write_fd, true);
	}
	if (!changed && (dev->client != nullptr || !all_open(dev)))
		return false;

	if (dev->client != nullptr) {
		int number = dev->client->number;
		hrw_destroy_device_client(dev->client);
		dev->client = nullptr;
		hrw_log(1, "device %s %s: client %d removed", device_path(dev),
		        read_lost || write_lost ? "gone" : "reopened", number);
	}
	if (read_lost && dev->read_fd >= 0)
		close_fd(&dev->read_fd);
	if (write_lost && dev->write_fd >= 0)
		close_fd(&dev->write_fd);
	if (changed)
		dev->waiting = false;
	if (node_gone)
		return true;
	if (!all_open(dev))
		return false;

	dev->open_err = 0;
	hrw_device_name(dev);
	dev->client = hrw_create_device_client(dev->read_fd, dev->write_fd, dev->desc, dev->subunit, dev->port_name,
	                                       dev->card);
	if (dev->client != nullptr)
		hrw_log(1, "device %s: client %d \"%s\"", device_path(dev), dev->client->number, dev->desc);
	else if (!dev->waiting)
		hrw_log(1, "device %s: no client yet (no client number free for devices)", device_path(dev));
	dev->waiting = dev->client == nullptr;
	return false;
}

// Takes a record off the table and frees it, with its client, descriptors
// and the path the scan made.
void
device_del(hrw_device *dev)
{
	if (dev->client != nullptr)
		hrw_destroy_device_client(dev->client);
	if (dev->read_fd >= 0)
		close(dev->read_fd);
	if (dev->write_fd >= 0)
		close(dev->write_fd);
	hrw_tq_remove<&hrw_device::link>(hrw_devices, dev);
	if (dev->own_paths)
		free(const_cast<char *>(dev->read_path));
	free(dev);
}

// Phase 1 in one directory: `sub` (sub_len bytes) below `root`.
void
find_in(const char *root, const char *sub, size_t sub_len)
{
	scan_list sl = {};
	sl.sub = sub;
	sl.sub_len = sub_len;
	int n = snprintf(sl.dir, sizeof(sl.dir), "%s%.*s", root, static_cast<int>(sub_len), sub);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(sl.dir))
		return;
	if (!hrw_os_scan_chr(sl.dir, keep_if_matching, &sl) || sl.count == 0)
		return;

	std::stable_sort(sl.path, sl.path + sl.count, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
	for (hrw_device *dev = hrw_devices.first; dev != nullptr; dev = dev->link.next) {
		mark_known(&sl, dev->read_path);
		mark_known(&sl, dev->write_path);
	}
	// Last to first: new devices are numbered in descending path order.
	for (int i = sl.count - 1; i >= 0; i--) {
		hrw_device *dev = sl.known[i] ? nullptr : new_device(sl.path[i], sl.path[i]);
		if (dev == nullptr) {
			free(sl.path[i]);
			continue;
		}
		dev->own_paths = true;
		hrw_log(2, "device %s found", sl.path[i]);
	}
}

// /dev/snd/midiC<card>D<device>, the ALSA raw MIDI nodes, are named as the
// system names the card (client) and the device (port).  Where only the
// card is described (a container hides /proc/asound, sysfs still names
// the card), the port is "<card> MIDI <device + 1>", as the card's own
// MIDI ports are commonly named, so that two devices never share a name.
bool
alsa_name(hrw_device *dev, const char *path)
{
	int card, device, end = 0;

	if (sscanf(path, "/dev/snd/midiC%dD%d%n", &card, &device, &end) != 2 || path[end] != '\0' || card < 0 ||
	    device < 0)
		return false;
	dev->subunit = device;
	dev->card = card;
	const bool port_named = hrw_os_rawmidi_name(card, device, dev->port_name, sizeof(dev->port_name));
	if (!port_named)
		dev->port_name[0] = '\0';
	if (!hrw_os_card_name(card, dev->desc, sizeof(dev->desc)))
		return false;
	if (!port_named)
		snprintf(dev->port_name, sizeof(dev->port_name), "%.40s MIDI %d", dev->desc, device + 1);
	return true;
}

// hrw_mtx held.
int
device_clients(void) HRW_REQUIRES(hrw_mtx)
{
	int n = 0;
	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
		n += c->type == hrw_client_type::device;
	return n;
}

}  // namespace

void
hrw_add_filter(const char *prefix)
{
	hrw_filter *f = static_cast<hrw_filter *>(calloc(1, sizeof(hrw_filter)));
	if (f == nullptr)
		return;  // nobody looks at the result: the filter is just missing
	f->prefix = has_prefix(prefix, "/dev/") ? prefix + 5 : prefix;
	hrw_tq_insert_tail<&hrw_filter::link>(hrw_filters, f);
}

int
hrw_add_device(const char *read_path, const char *write_path)
{
	return new_device(read_path, write_path) != nullptr ? 0 : ENOMEM;
}

void
hrw_device_find_new(const char *dir)
{
	if (hrw_tq_empty(hrw_filters))
		return;
	find_in(dir, "", 0);
	// Then each directory below that a filter names, once.
	for (hrw_filter *f = hrw_filters.first; f != nullptr; f = f->link.next) {
		size_t n = filter_dir_len(f);
		bool seen = n == 0;
		for (hrw_filter *g = hrw_filters.first; !seen && g != f; g = g->link.next)
			seen = filter_dir_len(g) == n && strncmp(g->prefix, f->prefix, n) == 0;
		if (!seen)
			find_in(dir, f->prefix, n);
	}
}

void
hrw_device_open_all(void)
{
	hrw_device *next;
	for (hrw_device *dev = hrw_devices.first; dev != nullptr; dev = next) {
		next = dev->link.next;  // saved first: the record may be freed
		if (refresh_device(dev))
			device_del(dev);
	}
}

void
hrw_device_scan_pass(void)
{
	hrw_device_find_new("/dev/");
	hrw_device_open_all();
}

void
hrw_device_warn_missing(void)
{
	struct stat st;
	for (hrw_device *dev = hrw_devices.first; dev != nullptr; dev = dev->link.next) {
		if (!dev->own_paths && stat(device_path(dev), &st) != 0 && errno == ENOENT)
			hrw_log(0, "warning: %s does not exist (yet): its client comes when it does", device_path(dev));
	}
	for (hrw_filter *f = hrw_filters.first; f != nullptr; f = f->link.next) {
		char dir[PATH_MAX];
		snprintf(dir, sizeof(dir), "/dev/%.*s",
		         static_cast<int>(filter_dir_len(f) > 0 ? filter_dir_len(f) - 1 : 0), f->prefix);
		if (stat(dir, &st) != 0 && errno == ENOENT)
			hrw_log(0, "warning: %s does not exist (yet): devices /dev/%s* are picked up once it does", dir,
			        f->prefix);
	}
}

void
hrw_device_tell(void)
{
	int n = 0;
	for (hrw_device *dev = hrw_devices.first; dev != nullptr; dev = dev->link.next) {
		if (dev->client != nullptr) {
			hrw_log(0, "device %s: client %d \"%s\"", device_path(dev), dev->client->number, dev->desc);
			n++;
		}
	}
	for (hrw_filter *f = hrw_filters.first; f != nullptr; f = f->link.next)
		hrw_log(0, "looking for devices /dev/%s* once a second", f->prefix);
	if (n == 0 && hrw_tq_empty(hrw_filters))
		hrw_log(0, "no devices (-d, -C and -P name them, -F looks for them)");
}

void
hrw_device_scan_loop(void)
{
	for (;;) {
		hrw_device_scan_pass();
		hrw_log_losses();
		usleep(HRW_SCAN_PERIOD_US);
	}
}

void
hrw_device_name(hrw_device *dev)
{
	const char *path = dev->read_path != nullptr ? dev->read_path : dev->write_path;
	const char *base = path;

	dev->unit = -1;
	dev->subunit = 0;
	dev->card = -1;
	dev->port_name[0] = '\0';
	if (alsa_name(dev, path))
		return;
	if (has_prefix(path, "/dev/")) {
		sscanf(path, "/dev/umidi%d.%d", &dev->unit, &dev->subunit);
		base = path + 5;
	}
	if (dev->unit >= 0) {
		// The value is read into desc itself, so keep the name apart.
		char name[64];
		snprintf(name, sizeof(name), "dev.uaudio.%d.%%desc", dev->unit);
		size_t len = sizeof(dev->desc);
		int err = hrw_desc_source(name, dev->desc, sizeof(dev->desc), &len);
		if (err == 0 || err == ENOMEM) {
			dev->desc[std::min<size_t>(len, sizeof(dev->desc) - 1)] = '\0';
			char *comma = strchr(dev->desc, ',');
			if (comma != nullptr)
				*comma = '\0';
			if (strlen(dev->desc) > 16)
				dev->desc[16] = '\0';
			return;
		}
	}
	hrw_strlcpy(dev->desc, base, sizeof(dev->desc));
}

hrw_client *
hrw_create_device_client(int read_fd, int write_fd, const char *name, int port_number, const char *port_name, int card)
{
	hrw_client *c = static_cast<hrw_client *>(calloc(1, sizeof(hrw_client)));
	hrw_device_part *d = static_cast<hrw_device_part *>(calloc(1, sizeof(hrw_device_part)));
	hrw_midi_out_buf *out = write_fd >= 0 ? hrw_midi_out_new(write_fd) : nullptr;
	if (c == nullptr || d == nullptr || (write_fd >= 0 && out == nullptr)) {
		free(c);
		free(d);
		hrw_midi_out_free(out);
		return nullptr;
	}
	c->device = d;
	uint32_t cap = 0;
	if (read_fd >= 0)
		cap |= HRW_CAP_IN;
	if (write_fd >= 0)
		cap |= HRW_CAP_OUT;
	if (read_fd >= 0 && write_fd >= 0)
		cap |= SNDRV_SEQ_PORT_CAP_DUPLEX;

	hrw_lock();
	int number = hrw_next_client_number();
	hrw_port *port = nullptr;
	if (number < HRW_MAX_CLIENTS && device_clients() < HRW_DEVICE_CLIENTS_MAX) {
		c->number = number;
		c->type = hrw_client_type::device;
		hrw_tq_init(c->ports);
		d->read_fd = read_fd;
		c->pid = -1;
		c->card = card;
		c->output_pool = HRW_POOL_SIZE;
		c->midi_out = out;
		hrw_strlcpy(c->name, name, sizeof(c->name));
		port = hrw_create_port(c, 0);
	}
	if (port == nullptr) {
		hrw_unlock_quiet();
		free(c);
		free(d);
		hrw_midi_out_free(out);
		return nullptr;
	}
	if (cap & SNDRV_SEQ_PORT_CAP_WRITE)
		c->status |= HRW_CAN_RECEIVE;
	if (cap & SNDRV_SEQ_PORT_CAP_READ)
		c->status |= HRW_CAN_SEND;
	port->capability = cap;
	// Input is what the device sends into the sequencer, output what it
	// plays (shown to clients of protocol 1.0.3 and later).
	port->direction =
		(read_fd >= 0 ? SNDRV_SEQ_PORT_DIR_INPUT : 0) | (write_fd >= 0 ? SNDRV_SEQ_PORT_DIR_OUTPUT : 0);
	// The type bits of a hardware MIDI port, which programs look for when
	// they pick a device to play on or to bridge.
	port->type = HRW_DEVICE_PORT_TYPE;
	port->midi_channels = 16;
	if (port_name != nullptr && port_name[0] != '\0')
		hrw_strlcpy(port->name, port_name, sizeof(port->name));
	else
		snprintf(port->name, sizeof(port->name), "port-%d", port_number);
	hrw_client_insert(c);
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_START, number);
	hrw_announce_port(SNDRV_SEQ_EVENT_PORT_START, static_cast<uint8_t>(number), 0);
	// The MIDI thread polls the new device from its next pass on.
	hrw_midi_wake();
	hrw_unlock();
	return c;
}

void
hrw_destroy_device_client(hrw_client *client)
{
	{
		hrw_lock_guard held;
		hrw_midi_input_end(client);
		hrw_client_remove(client);
		// What waits for the device is lost with it; the buffer is freed
		// once the MIDI thread no longer writes from it.
		while (!hrw_midi_out_close(client))
			hrw_cond_wait(&hrw_midi_out_cv);
		hrw_midi_out_free(client->midi_out);
		client->midi_out = nullptr;
	}
	free(client->device);
	free(client);
}

void
hrw_device_table_clear(void)
{
	while (hrw_device *dev = hrw_devices.first)
		device_del(dev);
	while (hrw_filter *f = hrw_filters.first) {
		hrw_tq_remove<&hrw_filter::link>(hrw_filters, f);
		free(f);
	}
}
