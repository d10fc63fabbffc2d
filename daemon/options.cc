// Command-line options (stub, being filled in).
#include "daemon/options.h"

const char *hrw_dev_name = "snd/seq";
uint16_t hrw_dev_mode = 0666;
uint32_t hrw_dev_uid;
uint32_t hrw_dev_gid;
uint8_t hrw_background;

const char hrw_usage[] = "harrowd - RAW USB/socket to ALSA SEQ server\n";

hrw_options_result hrw_parse_options(int, char **, FILE *, FILE *) { return {false, 0}; }
bool hrw_resolve_id(const char *, bool, uint32_t *) { return false; }
