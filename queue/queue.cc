// The queue table and the queue requests (stub, filled in below).
#include "queue/queue.h"

#include "frontend/client.h"

hrw_queue hrw_queues[HRW_MAX_QUEUES];

hrw_client *hrw_find_client(int32_t) { return nullptr; }
hrw_queue *hrw_lookup_queue(uint32_t) { return nullptr; }
void hrw_queue_set_defaults(hrw_queue *) {}
void hrw_queue_recompute(hrw_queue *) {}
void hrw_queue_clear(hrw_queue *) {}
void hrw_queue_use(hrw_queue *, int32_t, int) {}
void hrw_release_client_queues(int32_t) {}
void hrw_drop_client_events(int32_t) {}
void hrw_pool_release(int32_t) {}
int hrw_create_queue(hrw_client *, void *) { return 0; }
int hrw_delete_queue(hrw_client *, void *) { return 0; }
int hrw_get_queue_info(hrw_client *, void *) { return 0; }
int hrw_set_queue_info(hrw_client *, void *) { return 0; }
int hrw_get_named_queue(hrw_client *, void *) { return 0; }
int hrw_get_queue_status(hrw_client *, void *) { return 0; }
int hrw_get_queue_tempo(hrw_client *, void *) { return 0; }
int hrw_set_queue_tempo(hrw_client *, void *) { return 0; }
int hrw_get_queue_timer(hrw_client *, void *) { return 0; }
int hrw_set_queue_timer(hrw_client *, void *) { return 0; }
int hrw_get_queue_client(hrw_client *, void *) { return 0; }
int hrw_set_queue_client(hrw_client *, void *) { return 0; }
int hrw_remove_events(hrw_client *, void *) { return 0; }
