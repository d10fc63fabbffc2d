// The daemon's exit statuses, one place for all of them (the values are
// those of the BSD sysexits).
#pragma once

// After the usage text (-h), and on SIGTERM or SIGINT at any point.
constexpr int HRW_EX_OK = 0;
// An option value the daemon cannot take, /dev/fuse that cannot be opened,
// a node that cannot be made.
constexpr int HRW_EX_USAGE = 64;
// -B cannot detach; a thread start-up needs cannot be started; the system
// client's ports cannot be made.
constexpr int HRW_EX_UNAVAILABLE = 69;
