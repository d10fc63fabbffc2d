// Platform stand-ins (stub, being filled in).
#include "daemon/platform.h"

size_t hrw_strlcpy(char *, const char *, size_t) { return 0; }
bool hrw_set_rtprio(int) { return false; }
bool hrw_lookup_user(const char *, unsigned *, unsigned *) { return false; }
