// Fixed sets of small numbers (client numbers, port numbers) kept as bit
// maps.  A test or a change touches one word; the walks skip 64 absent
// numbers at a time, so walking a set costs what is in it, not its range.
// Plain records: a zero-filled set is empty.
#pragma once

#include <cstdint>

template <int N>
struct hrw_bitset {
	static constexpr int words = (N + 63) / 64;
	uint64_t word[words];
};

// Numbers are from 0 to N - 1: their word and bit are found without regard
// to a sign.
template <int N>
inline void
hrw_bit_set(hrw_bitset<N> &s, int n)
{
	const unsigned u = static_cast<unsigned>(n);
	s.word[u / 64] |= uint64_t(1) << (u % 64);
}

template <int N>
inline void
hrw_bit_clear(hrw_bitset<N> &s, int n)
{
	const unsigned u = static_cast<unsigned>(n);
	s.word[u / 64] &= ~(uint64_t(1) << (u % 64));
}

template <int N>
inline bool
hrw_bit_test(const hrw_bitset<N> &s, int n)
{
	const unsigned u = static_cast<unsigned>(n);
	return (s.word[u / 64] >> (u % 64)) & 1;
}

template <int N>
inline bool
hrw_bit_any(const hrw_bitset<N> &s)
{
	uint64_t any = 0;
	for (uint64_t w : s.word)
		any |= w;
	return any != 0;
}

template <int N>
inline int
hrw_bit_count(const hrw_bitset<N> &s)
{
	int n = 0;
	for (uint64_t w : s.word)
		n += __builtin_popcountll(w);
	return n;
}

// The smallest number from `from` on (0 <= from) whose bit, flipped by
// `flip` (0 for members, all ones for free numbers), is set; N when none.
template <int N>
inline int
hrw_bit_scan(const hrw_bitset<N> &s, int from, uint64_t flip)
{
	for (int i = from / 64; i < hrw_bitset<N>::words && from < N; i++, from = i * 64) {
		const uint64_t w = (s.word[i] ^ flip) & (~uint64_t(0) << (from % 64));
		if (w != 0) {
			const int n = i * 64 + __builtin_ctzll(w);
			return n < N ? n : N;
		}
	}
	return N;
}

// The smallest member from `from` on (0 <= from), or N when there is none.
template <int N>
inline int
hrw_bit_next(const hrw_bitset<N> &s, int from)
{
	return hrw_bit_scan(s, from, 0);
}

// The smallest number from `from` on that is not a member, or N.
template <int N>
inline int
hrw_bit_next_free(const hrw_bitset<N> &s, int from)
{
	return hrw_bit_scan(s, from, ~uint64_t(0));
}

// Takes the smallest member out of the set and returns it, or N when the
// set is empty.
template <int N>
inline int
hrw_bit_take(hrw_bitset<N> &s)
{
	for (int i = 0; i < hrw_bitset<N>::words; i++) {
		if (s.word[i] != 0) {
			const int n = i * 64 + __builtin_ctzll(s.word[i]);
			s.word[i] &= s.word[i] - 1;
			return n;
		}
	}
	return N;
}
