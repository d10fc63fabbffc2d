// Device table stub (filled in below).
#include "midi/device.h"

// Both lists start empty: first is null and the second field holds the address of the head's own
// first, so a head copied elsewhere would still point into the old one.
hrw_tq_head<hrw_filter> hrw_filters = {nullptr, &hrw_filters.first};
hrw_tq_head<hrw_device> hrw_devices = {nullptr, &hrw_devices.first};

void hrw_add_filter(const char *) {}
int hrw_add_device(const char *, const char *) { return 0; }
void hrw_device_scan_pass(void) {}
[[noreturn]] void hrw_device_scan_loop(void) { for (;;) {} }
hrw_client *hrw_create_device_client(int, int, const char *, int) { return nullptr; }
void hrw_destroy_device_client(hrw_client *) {}
void hrw_device_name(hrw_device *dev) { dev->desc[0] = '\0'; }
