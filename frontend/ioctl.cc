// The control-request method and its command table.
//
// A command word carries its own copy rules (bit 31 copy in, bit 30 copy
// out) and argument size (bits 16..28).  The argument moves between the
// client and a local frame as large as the largest argument of the table
// without hrw_mtx; the handler runs on the
// frame with the lock held, and the frame goes back only when the handler
// succeeded.  Only the exact words of the table are served, so a known
// request number with other copy bits or another size is refused.
#include "frontend/ioctl.h"

#include <cstdint>
#include <cstring>

#include "core/alsa.h"
#include "core/client.h"
#include "core/lock.h"
#include "core/subscription.h"
#include "frontend/requests.h"
#include "queue/queue.h"
#include "route/route.h"

namespace {

constexpr unsigned long HRW_IOC_IN = 0x80000000ul;
constexpr unsigned long HRW_IOC_OUT = 0x40000000ul;
constexpr unsigned long HRW_IOCPARM_MASK = 0x1fff;
// 1.0.3 and on: clients may declare their own protocol and speak UMP;
// 1.0.4: queue tempo with a tempo base.
constexpr int32_t HRW_PROTOCOL_VERSION = HRW_PROTOCOL_1_0_4;
constexpr uint8_t HRW_MAX_CPU_MODE = 8;

// Every handler runs with hrw_mtx held and says so (HRW_REQUIRES), so that
// clang checks its body; the analysis does not follow the call through the
// table's pointer.
typedef int hrw_ioctl_handler(hrw_client *caller, void *arg);

int
hrw_ioctl_pversion(hrw_client *, void *arg) HRW_REQUIRES(hrw_mtx)
{
	int32_t version = HRW_PROTOCOL_VERSION;
	memcpy(arg, &version, sizeof(version));
	return 0;
}

// Fields that older protocols kept as reserved bytes are read from and
// shown to the client by the version it declares here.
int
hrw_ioctl_user_pversion(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx)
{
	int32_t version;
	memcpy(&version, arg, sizeof(version));
	caller->user_pversion = version;
	// A protocol before UMP reads 28-byte records only.
	if (!hrw_speaks(caller, HRW_PROTOCOL_1_0_3) && caller->midi_version != SNDRV_SEQ_CLIENT_LEGACY_MIDI) {
		caller->midi_version = SNDRV_SEQ_CLIENT_LEGACY_MIDI;
		hrw_ring_reform(caller);
	}
	return 0;
}

int
hrw_ioctl_client_id(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx)
{
	memcpy(arg, &caller->number, sizeof(caller->number));
	return 0;
}

int
hrw_ioctl_system_info(hrw_client *, void *arg) HRW_REQUIRES(hrw_mtx)
{
	snd_seq_system_info *info = static_cast<snd_seq_system_info *>(arg);
	// The system client counts as the kernel's does.
	int32_t count = hrw_system_client() != nullptr ? 1 : 0;
	int32_t queues = 0;

	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
		count++;
	for (uint32_t q = 0; q < HRW_MAX_QUEUES; q++)
		if (hrw_lookup_queue(q) != nullptr)
			queues++;
	info->queues = HRW_MAX_QUEUES;
	info->clients = HRW_MAX_CLIENTS;
	info->ports = HRW_MAX_PORTS;
	info->channels = 256;
	info->cur_clients = count;
	info->cur_queues = queues;
	return 0;
}

// Every client reads and writes the same event layout, so a declared mode
// is only checked, never acted on.
int
hrw_ioctl_running_mode(hrw_client *, void *arg) HRW_REQUIRES(hrw_mtx)
{
	const snd_seq_running_info *info = static_cast<const snd_seq_running_info *>(arg);

	if (hrw_find_client(info->client) == nullptr)
		return CUSE_ERR_NO_DEVICE;
	if (info->big_endian != 0 || info->cpu_mode > HRW_MAX_CPU_MODE)
		return CUSE_ERR_INVALID;
	return 0;
}

// Asynchronous notification and non-blocking mode are not kept per file:
// blocking is decided by the flags of each read and write.
int
hrw_ioctl_accept(hrw_client *, void *) HRW_REQUIRES(hrw_mtx)
{
	return 0;
}

struct hrw_ioctl_entry {
	uint32_t word;
	hrw_ioctl_handler *handler;
};

constexpr hrw_ioctl_entry hrw_ioctl_table[] = {
	{SNDRV_SEQ_IOCTL_PVERSION, hrw_ioctl_pversion},
	{SNDRV_SEQ_IOCTL_CLIENT_ID, hrw_ioctl_client_id},
	{SNDRV_SEQ_IOCTL_SYSTEM_INFO, hrw_ioctl_system_info},
	{SNDRV_SEQ_IOCTL_RUNNING_MODE, hrw_ioctl_running_mode},
	{SNDRV_SEQ_IOCTL_USER_PVERSION, hrw_ioctl_user_pversion},
	{SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, hrw_ioctl_get_client_info},
	{SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, hrw_ioctl_set_client_info},
	{SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, hrw_ioctl_get_client_ump_info},
	{SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO, hrw_ioctl_set_client_ump_info},
	{SNDRV_SEQ_IOCTL_CREATE_PORT, hrw_ioctl_create_port},
	{SNDRV_SEQ_IOCTL_DELETE_PORT, hrw_ioctl_delete_port},
	{SNDRV_SEQ_IOCTL_GET_PORT_INFO, hrw_ioctl_get_port_info},
	{SNDRV_SEQ_IOCTL_SET_PORT_INFO, hrw_ioctl_set_port_info},
	{SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, hrw_ioctl_subscribe_port},
	{SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT, hrw_ioctl_unsubscribe_port},
	{SNDRV_SEQ_IOCTL_CREATE_QUEUE, hrw_ioctl_create_queue},
	{SNDRV_SEQ_IOCTL_DELETE_QUEUE, hrw_ioctl_delete_queue},
	{SNDRV_SEQ_IOCTL_GET_QUEUE_INFO, hrw_ioctl_get_queue_info},
	{SNDRV_SEQ_IOCTL_SET_QUEUE_INFO, hrw_ioctl_set_queue_info},
	{SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE, hrw_ioctl_get_named_queue},
	{SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, hrw_ioctl_get_queue_status},
	{SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, hrw_ioctl_get_queue_tempo},
	{SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, hrw_ioctl_set_queue_tempo},
	{SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER, hrw_ioctl_get_queue_timer},
	{SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER, hrw_ioctl_set_queue_timer},
	{SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT, hrw_ioctl_get_queue_client},
	{SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, hrw_ioctl_set_queue_client},
	{SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, hrw_ioctl_get_client_pool},
	{SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, hrw_ioctl_set_client_pool},
	{SNDRV_SEQ_IOCTL_REMOVE_EVENTS, hrw_ioctl_remove_events},
	{SNDRV_SEQ_IOCTL_QUERY_SUBS, hrw_ioctl_query_subs},
	{SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION, hrw_ioctl_get_subscription},
	{SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT, hrw_ioctl_query_next_client},
	{SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT, hrw_ioctl_query_next_port},
	{HRW_FIOASYNC, hrw_ioctl_accept},
	{HRW_FIONBIO, hrw_ioctl_accept},
};

constexpr int
hrw_largest_argument(void)
{
	int n = 0;
	for (const hrw_ioctl_entry &e : hrw_ioctl_table)
		if (static_cast<int>((e.word >> 16) & HRW_IOCPARM_MASK) > n)
			n = static_cast<int>((e.word >> 16) & HRW_IOCPARM_MASK);
	return n;
}

static_assert(hrw_largest_argument() == HRW_IOCTL_MAX_ARG);

// The handler of exactly this word, or null.
hrw_ioctl_handler *
hrw_ioctl_lookup(unsigned long cmd)
{
	for (const hrw_ioctl_entry &e : hrw_ioctl_table)
		if (cmd == e.word)
			return e.handler;
	return nullptr;
}

}  // namespace

int
hrw_ioctl(cuse_dev *dev, int, unsigned long cmd, void *arg)
{
	hrw_client *c = static_cast<hrw_client *>(cuse_dev_get_per_file_handle(dev));
	if (c == nullptr)
		return CUSE_ERR_INVALID;

	int n = static_cast<int>((cmd >> 16) & HRW_IOCPARM_MASK);
	if (n > HRW_IOCTL_MAX_ARG)
		return CUSE_ERR_INVALID;

	// Zeroed whole, so a handler never sees stale stack bytes past n.
	alignas(8) uint8_t frame[HRW_IOCTL_MAX_ARG] = {};
	if (cmd & HRW_IOC_IN) {
		int rc = cuse_copy_in(arg, frame, n);
		if (rc != 0)
			return rc;
	}

	hrw_ioctl_handler *handler = hrw_ioctl_lookup(cmd);
	if (handler == nullptr)
		return CUSE_ERR_INVALID;
	hrw_lock();
	int rc = handler(c, frame);
	hrw_unlock();
	if (rc != 0)
		return rc;

	if (cmd & HRW_IOC_OUT)
		return cuse_copy_out(frame, arg, n);
	return 0;
}
