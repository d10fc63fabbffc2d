// The sizes of the client and port tables, which programs read from
// SNDRV_SEQ_IOCTL_SYSTEM_INFO.  Tables of these sizes hold pointers or
// bits only: a client's or a port's record is allocated when it is made.
#pragma once

#include "core/bitset.h"

// Client numbers 0..191: 0 the system client, 1..191 programs and devices.
constexpr int HRW_MAX_CLIENTS = 192;
// Port numbers 0..253 a client; 254 (the subscribers) and 255 (every port)
// are addresses, never ports.
constexpr int HRW_MAX_PORTS = 254;

// A set of client numbers.
using hrw_client_set = hrw_bitset<HRW_MAX_CLIENTS>;
