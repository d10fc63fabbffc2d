// The tables of abi_ref.cc for a protocol 1.0.4 header: the build puts the
// Debian 13 root's published headers first on the include path of this file
// alone, so that abi_test.cc can check the 1.0.4 layouts on a machine whose
// own header is older.
#include <linux/ioctl.h>
#include <sound/asequencer.h>

#include "tests/unit/abi_ref.h"

#if SNDRV_SEQ_VERSION < SNDRV_PROTOCOL_VERSION(1, 0, 4)
#error "abi_ref_1_0_4.cc needs a protocol 1.0.4 header"
#endif

extern const hrw_abi_entry hrw_abi_ref_1_0_4[];
extern const size_t hrw_abi_ref_1_0_4_count;

const hrw_abi_entry hrw_abi_ref_1_0_4[] = {
#include "tests/unit/abi_list.h"
#include "tests/unit/abi_list_1_0_4.h"
};
const size_t hrw_abi_ref_1_0_4_count = sizeof(hrw_abi_ref_1_0_4) / sizeof(hrw_abi_ref_1_0_4[0]);
