// harrowd's wire structures and constants (core/alsa.h) against the tables
// that abi_ref.cc computes from the system's published header.
//
// Command words: ours are in the BSD encoding (bit 31 copy in, bit 30 copy
// out, 13 size bits), the published ones in the Linux encoding (bit 30
// _IOC_WRITE, bit 31 _IOC_READ, 14 size bits).  Number, group and size
// must agree; our copy-in bit must stand exactly where Linux writes and
// our copy-out bit where it reads.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/alsa.h"
#include "timer/card.h"
#include "timer/timer.h"

struct hrw_abi_entry {
	const char *name;
	long value;
};

extern const hrw_abi_entry hrw_abi_ref[];
extern const size_t hrw_abi_ref_count;
extern const hrw_abi_entry hrw_abi_timer_ref[];
extern const size_t hrw_abi_timer_ref_count;
#ifdef HRW_ABI_1_0_4
extern const hrw_abi_entry hrw_abi_ref_1_0_4[];
extern const size_t hrw_abi_ref_1_0_4_count;
#endif

namespace {

#define HRW_ABI_SIZE(t) {"sizeof " #t, sizeof(t)},
#define HRW_ABI_OFFSET(t, f) {"offsetof " #t "." #f, offsetof(t, f)},
#define HRW_ABI_OFFSET_AS(t, ours, theirs) {"offsetof " #t "." #ours, offsetof(t, ours)},
#define HRW_ABI_CONST(n) {#n, static_cast<long>(n)},
#define HRW_ABI_IOCTL(n)

const hrw_abi_entry ours[] = {
#include "tests/unit/abi_list.h"
};
const hrw_abi_entry ours_timer[] = {
#include "tests/unit/abi_timer_list.h"
};
// Compared only where the build found the protocol 1.0.4 header.
[[maybe_unused]] const hrw_abi_entry ours_1_0_4[] = {
#include "tests/unit/abi_list_1_0_4.h"
};

#undef HRW_ABI_SIZE
#undef HRW_ABI_OFFSET
#undef HRW_ABI_OFFSET_AS
#undef HRW_ABI_CONST
#undef HRW_ABI_IOCTL
#define HRW_ABI_SIZE(t)
#define HRW_ABI_OFFSET(t, f)
#define HRW_ABI_OFFSET_AS(t, ours, theirs)
#define HRW_ABI_CONST(n)
#define HRW_ABI_IOCTL(n) {#n, n},

struct ioctl_word {
	const char *name;
	uint32_t word;
};

const ioctl_word our_ioctls[] = {
#include "tests/unit/abi_list.h"
};
const ioctl_word our_timer_ioctls[] = {
#include "tests/unit/abi_timer_list.h"
};
[[maybe_unused]] const ioctl_word our_ioctls_1_0_4[] = {
#include "tests/unit/abi_list_1_0_4.h"
};

std::map<std::string, long>
published(const hrw_abi_entry *table, size_t count)
{
	std::map<std::string, long> m;
	for (size_t i = 0; i < count; i++)
		m[table[i].name] = table[i].value;
	return m;
}

template <size_t N>
void
expect_values(const std::map<std::string, long> &ref, const hrw_abi_entry (&entries)[N])
{
	for (const hrw_abi_entry &e : entries) {
		auto it = ref.find(e.name);
		ASSERT_NE(it, ref.end()) << e.name << " missing from the published table";
		EXPECT_EQ(e.value, it->second) << e.name;
	}
}

template <size_t N>
void
expect_words(const std::map<std::string, long> &ref, const ioctl_word (&words)[N])
{
	for (const ioctl_word &w : words) {
		SCOPED_TRACE(w.name);
		auto it = ref.find(w.name);
		ASSERT_NE(it, ref.end());
		const uint32_t linux_word = static_cast<uint32_t>(it->second);
		const bool linux_write = linux_word & (1u << 30);
		const bool linux_read = linux_word & (1u << 31);
		EXPECT_EQ(w.word & 0xffffu, linux_word & 0xffffu) << "group and number";
		EXPECT_EQ((w.word >> 16) & 0x1fffu, (linux_word >> 16) & 0x3fffu) << "size";
		EXPECT_EQ((w.word & (1u << 31)) != 0, linux_write) << "copy in";
		EXPECT_EQ((w.word & (1u << 30)) != 0, linux_read) << "copy out";
		EXPECT_EQ(w.word & 0x20000000u, 0u) << "no-data bit on a word with data";
	}
}

TEST(AbiTest, LayoutConstantsAndCommandWordsMatchThePublishedHeader)
{
	const std::map<std::string, long> ref = published(hrw_abi_ref, hrw_abi_ref_count);
	expect_values(ref, ours);
	expect_words(ref, our_ioctls);
}

// The timer node's records and requests (timer/timer.h).
TEST(AbiTest, TimerLayoutsAndCommandWordsMatchThePublishedHeader)
{
	const std::map<std::string, long> ref = published(hrw_abi_timer_ref, hrw_abi_timer_ref_count);
	expect_values(ref, ours_timer);
	expect_words(ref, our_timer_ioctls);
}

// Against the header of the Debian 13 root, when the build found one.
TEST(AbiTest, Protocol104LayoutsMatchTheDebian13Header)
{
#ifdef HRW_ABI_1_0_4
	const std::map<std::string, long> ref = published(hrw_abi_ref_1_0_4, hrw_abi_ref_1_0_4_count);
	expect_values(ref, ours);
	expect_values(ref, ours_1_0_4);
	expect_words(ref, our_ioctls);
	expect_words(ref, our_ioctls_1_0_4);
#else
	GTEST_SKIP() << "no protocol 1.0.4 header: the build found no Debian 13 root "
			"(scripts/trixie-root.sh makes it)";
#endif
}

}  // namespace
