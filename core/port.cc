#include "core/port.h"

#include "frontend/client.h"

hrw_port *hrw_create_port(hrw_client *, int32_t) { return nullptr; }
void hrw_delete_port(hrw_client *, hrw_port *) {}
void hrw_announce_port(uint8_t, uint8_t, uint8_t) {}
void hrw_port_to_info(const hrw_port *, snd_seq_port_info *) {}
void hrw_port_from_info(hrw_port *, const snd_seq_port_info *) {}
hrw_port *hrw_find_port(hrw_client *, int) { return nullptr; }
snd_seq_event hrw_announcement(uint8_t, uint8_t, uint8_t) { return snd_seq_event{}; }
void hrw_subs_list_init(hrw_subs_list *) {}
