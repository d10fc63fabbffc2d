/*
 * Answers each subscription check, link, subscribe, unsubscribe and query with 0 and changes no
 * list, count or record, so both sides of a port stay as they were.
 */
#include "core/subscription.h"

#include "core/port.h"
#include "frontend/client.h"

int hrw_check_subscription(hrw_client *, hrw_port *, hrw_port *, const snd_seq_port_subscribe *) { return 0; }
int hrw_link_subscription(hrw_client *, hrw_port *, hrw_subscription *, hrw_side, int, int) { return 0; }
int hrw_subscribe(hrw_client *, hrw_client *, hrw_port *, hrw_client *, hrw_port *, const snd_seq_port_subscribe *) { return 0; }
int hrw_unsubscribe(hrw_client *, hrw_client *, hrw_port *, hrw_client *, hrw_port *, const snd_seq_port_subscribe *) { return 0; }
// Takes no record off the given side and frees none.
void hrw_drop_port_subscriptions(hrw_port *, hrw_side) {}
int hrw_ioctl_subscribe_port(hrw_client *, void *) { return 0; }
int hrw_ioctl_unsubscribe_port(hrw_client *, void *) { return 0; }
int hrw_ioctl_get_subscription(hrw_client *, void *) { return 0; }
int hrw_ioctl_query_subs(hrw_client *, void *) { return 0; }
