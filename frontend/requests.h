// The bodies of the control requests (requests.cc: clients and ports;
// subscription_requests.cc; queue_requests.cc).  Each runs with hrw_mtx
// held on the argument buffer the dispatcher copied in, and returns 0 or a
// CUSE_ERR_* code; on 0 the dispatcher copies the buffer back when the
// command word asks for it.
#pragma once

#include "core/alsa.h"
#include "core/lock.h"

struct hrw_client;

// The client's record as programs read it.
void hrw_client_to_info(const hrw_client *client, snd_seq_client_info *info) HRW_REQUIRES(hrw_mtx);
// Fills the pool record of pool->client: 0, or CUSE_ERR_NO_DEVICE when
// there is no such client.
int hrw_get_client_pool(snd_seq_client_pool *pool) HRW_REQUIRES(hrw_mtx);
// Sets the caller's output room from the record: 0, or CUSE_ERR_INVALID for
// another client's record.
int hrw_set_client_pool(hrw_client *caller, snd_seq_client_pool *pool) HRW_REQUIRES(hrw_mtx);

// The requests, one per command word of the table in frontend/ioctl.cc.

int hrw_ioctl_get_client_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_client_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
// UMP endpoint and block records: any client's may be read, only the
// caller's own set.
int hrw_ioctl_get_client_ump_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_client_ump_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_query_next_client(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_client_pool(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_client_pool(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_create_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_delete_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_port_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_port_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_query_next_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);

// Subscriptions.
int hrw_ioctl_subscribe_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_unsubscribe_port(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_subscription(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_query_subs(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);

// Queues; remove_events also empties the caller's input ring on request.
int hrw_ioctl_create_queue(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_delete_queue(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_queue_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_queue_info(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_named_queue(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_queue_status(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_queue_tempo(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_queue_tempo(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_queue_timer(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_queue_timer(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_get_queue_client(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_set_queue_client(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
int hrw_ioctl_remove_events(hrw_client *caller, void *arg) HRW_REQUIRES(hrw_mtx);
