// Names in records: fixed 64-byte fields, cut to 63 characters.
#pragma once

#include <cstddef>

// Bounded copy that always terminates (BSD's strlcpy); returns strlen(src).
size_t hrw_strlcpy(char *dst, const char *src, size_t size);

// Copies a 64-byte name field that need not be terminated, cut to 63
// characters and terminated.
void hrw_copy_name(char dst[64], const char *src);
