// What the daemon tells with -v: devices appearing and going, clients
// opening and closing, and events lost.  Nothing is told without -v.  Lines
// go to standard error, or to syslog once the daemon has detached (-B).
//
// hrw_log may block on a slow standard error, so it is never called with
// hrw_mtx held: callers take what they report under the lock and tell it
// after.
#pragma once

#include <cstdint>

extern uint8_t hrw_verbose;  // how many -v options were given

// One line, when at least `level` -v options were given.
void hrw_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends the lines to syslog from now on (after detaching).
void hrw_log_to_syslog(void);
// Tells, per client, the events lost since the last call.  The scan loop
// calls it once a second; it takes hrw_mtx itself.
void hrw_log_losses(void);

// Where the lines go instead, for the tests (null: standard error or
// syslog).
extern void (*hrw_log_sink)(const char *line);
