// The system client's set-up.
#pragma once

#include "core/lock.h"

// Makes the system client; once, at start-up, before any client opens.  It
// stands in slot 0 of hrw_client_table but on no list (numbers 1..191 are
// the list's) and lives as long as the process; nobody can close it,
// change it or delete its ports.  Takes hrw_mtx itself.
void hrw_system_client_init(void) HRW_EXCLUDES(hrw_mtx);
