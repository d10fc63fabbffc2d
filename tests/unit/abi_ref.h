// The published side of the layout check: the entry type and the
// HRW_ABI_* macros that turn abi_list.h into (name, value) entries of the
// published header that the including file sees.  Included by abi_ref.cc
// and abi_ref_1_0_4.cc only, after <sound/asequencer.h>.
#pragma once

#include <cstddef>

struct hrw_abi_entry {
	const char *name;
	long value;
};

#define HRW_ABI_SIZE(t) {"sizeof " #t, sizeof(t)},
#define HRW_ABI_OFFSET(t, f) {"offsetof " #t "." #f, offsetof(t, f)},
#define HRW_ABI_OFFSET_AS(t, ours, theirs) {"offsetof " #t "." #ours, offsetof(t, theirs)},
#define HRW_ABI_CONST(n) {#n, static_cast<long>(n)},
#define HRW_ABI_IOCTL(n) {#n, static_cast<long>(n)},
