// A SysEx message of a given length for the tests and benchmarks: F0, data
// bytes counting up from 1 (mod 127), F7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t>
hrw_test_sysex(size_t len)
{
	std::vector<uint8_t> m(len);
	for (size_t i = 0; i < len; i++)
		m[i] = uint8_t(i % 0x7F);
	m.front() = 0xF0;
	m.back() = 0xF7;
	return m;
}
