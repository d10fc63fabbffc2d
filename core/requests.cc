/*
 * Answers each client, port and pool request with 0, reading neither the client nor the argument,
 * so a caller finds its record exactly as it passed it in.
 */
#include "core/requests.h"

#include "frontend/client.h"

// Writes nothing to the info record, so a caller must have initialised it before reading any
// field.
void hrw_client_to_info(const hrw_client *, snd_seq_client_info *) {}
int hrw_get_client_pool(snd_seq_client_pool *) { return 0; }
int hrw_set_client_pool(hrw_client *, snd_seq_client_pool *) { return 0; }
int hrw_ioctl_get_client_info(hrw_client *, void *) { return 0; }
int hrw_ioctl_set_client_info(hrw_client *, void *) { return 0; }
int hrw_ioctl_query_next_client(hrw_client *, void *) { return 0; }
int hrw_ioctl_get_client_pool(hrw_client *, void *) { return 0; }
int hrw_ioctl_set_client_pool(hrw_client *, void *) { return 0; }
int hrw_ioctl_create_port(hrw_client *, void *) { return 0; }
int hrw_ioctl_delete_port(hrw_client *, void *) { return 0; }
int hrw_ioctl_get_port_info(hrw_client *, void *) { return 0; }
int hrw_ioctl_set_port_info(hrw_client *, void *) { return 0; }
int hrw_ioctl_query_next_port(hrw_client *, void *) { return 0; }
