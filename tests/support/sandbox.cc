// Test sandbox (stub, being filled in).
#include "tests/support/sandbox.h"

bool hrw_sandbox_enter(std::string *err) { if (err) *err = "not yet"; return false; }
bool hrw_spawn(hrw_proc *, const std::vector<std::string> &) { return false; }
bool hrw_proc_wait_for(hrw_proc *, const std::string &, int, bool) { return false; }
int hrw_proc_stop(hrw_proc *, int, int) { return -1; }
hrw_run_result hrw_run(const std::vector<std::string> &, int) { return {}; }
bool hrw_daemon_start(hrw_proc *, const std::vector<std::string> &, const std::string &, int) { return false; }
bool hrw_is_mount_point(const std::string &) { return false; }
bool hrw_fake_midi_plug(hrw_fake_midi *, const std::string &) { return false; }
void hrw_fake_midi_unplug(hrw_fake_midi *) {}
std::vector<uint8_t> hrw_fake_midi_read(hrw_fake_midi *, size_t, int) { return {}; }
bool hrw_fake_midi_write(hrw_fake_midi *, const std::vector<uint8_t> &) { return false; }
int64_t hrw_now_ms(void) { return 0; }
