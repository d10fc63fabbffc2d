// Command-line options and the process-wide settings they fill.
#pragma once

#include <cstdint>
#include <cstdio>

extern const char *hrw_dev_name;      // below /dev; points into argv
extern const char *hrw_tmr_dev_name;  // the timer node's, or null for none
extern uint16_t hrw_dev_mode;
extern uint32_t hrw_dev_uid;
extern uint32_t hrw_dev_gid;
extern uint8_t hrw_background;

extern const char hrw_usage[];

// What option parsing decided: go on with start-up, or exit with `status`
// (after printing what it printed).
struct hrw_options_result {
	bool exit;
	int status;
};

// Parses argv in order, each option acting when met (-d/-C/-P/-F add
// records, -i sets the priority, -U/-G resolve ids).  Messages go to `out`
// (standard output) and `err` (standard error).
hrw_options_result hrw_parse_options(int argc, char **argv, FILE *out, FILE *err);

// Resolves a -U/-G argument.  False when it is neither an account name nor
// a whole decimal number that fits an id (32 bits); empty reads as 0.
bool hrw_resolve_id(const char *arg, bool group, uint32_t *id);

// Whether a -s name keeps the node below /dev: not empty, not absolute,
// no empty or ".." component.
bool hrw_node_name_ok(const char *name);
