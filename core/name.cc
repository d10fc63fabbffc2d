/*
 * Copies names into bounded buffers, truncating long ones.
 */
#include "core/name.h"

#include <cstring>

size_t
hrw_strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);

	// Size 0 leaves dst untouched.
	if (size > 0) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

void
hrw_copy_name(char dst[64], const char *src)
{
	// Reads no further than src[62], terminated or not.
	size_t n = strnlen(src, 63);
	memcpy(dst, src, n);
	dst[n] = '\0';
}
