// Taking ports and clients off the sequencer, with their subscriptions
// and the announcements of each change.  All of these run with hrw_mtx held.
#pragma once

#include "core/lock.h"

struct hrw_client;
struct hrw_port;

// Drops the port's subscriptions, announces its end and frees it.
void hrw_delete_port(hrw_client *client, hrw_port *port) HRW_REQUIRES(hrw_mtx);
// Takes a client off the sequencer: deletes its ports (with their
// subscriptions and announcements), unlinks it, gives up its queues and
// frees its scheduled events, and announces its exit.  The caller frees
// the record.
void hrw_client_remove(hrw_client *c) HRW_REQUIRES(hrw_mtx);
