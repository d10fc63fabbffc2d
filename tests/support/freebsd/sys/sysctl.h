// The one system-value call of device/os.cc's FreeBSD branch, declared for
// the stand-in build on Linux (tests/support/cuse_standin.cc defines it).
#pragma once

#include <cstddef>

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);
