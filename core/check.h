// HRW_ASSERT: the daemon's one assertion, kept in every build.  It is for
// what only a bug can cause (a record unlinked from a list it is not on, a
// port freed with subscriptions left); a bad request never reaches one.
#pragma once

#include <cstdio>
#include <cstdlib>

#define HRW_ASSERT(cond)                                                                                           \
	do {                                                                                                       \
		if (!(cond)) {                                                                                     \
			fprintf(stderr, "%s:%d: %s: assertion failed: %s\n", __FILE__, __LINE__, __func__, #cond); \
			abort();                                                                                   \
		}                                                                                                  \
	} while (0)
