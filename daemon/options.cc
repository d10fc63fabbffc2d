// Command-line options.  Each option acts as soon as getopt returns it:
// devices and filters are added in command-line order, a priority is set
// before the next option is read, and -h (or anything getopt does not know)
// ends parsing with the usage text after what came before it took effect.
// A value an option cannot take ends parsing too, with a line saying why
// before the usage text and status 64.  The settings are written here
// only, before any thread exists.
#include "daemon/options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/exit_status.h"
#include "device/device.h"
#include "host/log.h"
#include "host/platform.h"

const char *hrw_dev_name = "snd/seq";
const char *hrw_tmr_dev_name = "snd/timer";
uint16_t hrw_dev_mode = 0666;
uint32_t hrw_dev_uid;
uint32_t hrw_dev_gid;
uint8_t hrw_background;

const char hrw_usage[] = "harrowd - RAW USB/socket to ALSA SEQ server\n"
			 "\t-F /dev/umidi (install capture and playback filter)\n"
			 "\t-d /dev/umidi0.0 (add capture and playback device)\n"
			 "\t-C /dev/umidi0.0 (add capture only device)\n"
			 "\t-P /dev/umidi0.0 (add playback only device)\n"
			 "\t-U <username> (set this username for sequencer device, default is 0)\n"
			 "\t-G <groupname> (set this groupname for sequencer device, default is 0)\n"
			 "\t-m <mode> (set this permission mode for sequencer device, default is 0666)\n"
			 "\t-s <devicename> (set sequencer device name, default is snd/seq)\n"
			 "\t-T <devicename> (set timer device name, default is snd/timer, none for no timer device)\n"
			 "\t-i <rtprio> (set RealTime priority)\n"
			 "\t-B (run in background)\n"
			 "\t-v (report devices, clients and lost events; repeat for more)\n"
			 "\t-h (show help)\n";

namespace {

hrw_options_result
usage(FILE *err)
{
	// One write, so the text is never interleaved with other output.
	fwrite(hrw_usage, 1, sizeof(hrw_usage) - 1, err);
	fflush(err);
	return {true, HRW_EX_OK};
}

const char *
invocation_name(char *argv0)
{
	if (argv0 == nullptr)
		return "harrowd";
	const char *slash = strrchr(argv0, '/');
	return slash != nullptr ? slash + 1 : argv0;
}

// A value an option cannot take: the reason, then the usage text.
hrw_options_result __attribute__((format(printf, 3, 4)))
refuse(FILE *err, char *argv0, const char *fmt, ...)
{
	char reason[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(reason, sizeof(reason), fmt, ap);
	va_end(ap);
	fprintf(err, "%s: %s\n", invocation_name(argv0), reason);
	usage(err);
	return {true, HRW_EX_USAGE};
}

// A whole decimal number from lo to hi, nothing before or after it.
bool
parse_number(const char *arg, long long lo, long long hi, long long *v)
{
	char *end;
	if (!((arg[0] >= '0' && arg[0] <= '9') || (arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9')))
		return false;
	errno = 0;
	long long n = strtoll(arg, &end, 10);
	if (errno != 0 || *end != '\0' || n < lo || n > hi)
		return false;
	*v = n;
	return true;
}

// Octal digits only, at most 07777.
bool
parse_mode(const char *arg, uint16_t *mode)
{
	unsigned v = 0;
	if (*arg == '\0')
		return false;
	for (const char *p = arg; *p != '\0'; p++) {
		if (*p < '0' || *p > '7')
			return false;
		v = v * 8 + static_cast<unsigned>(*p - '0');
		if (v > 07777)
			return false;
	}
	*mode = static_cast<uint16_t>(v);
	return true;
}

}  // namespace

// The node's name is joined to "/dev/": it must stay below it, so no
// leading '/', no empty component (which "a//b" or a trailing '/' would
// give) and no "..".
bool
hrw_node_name_ok(const char *name)
{
	if (*name == '\0' || *name == '/')
		return false;
	for (const char *p = name;;) {
		const char *slash = strchr(p, '/');
		size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
		if (n == 0 || (n == 2 && p[0] == '.' && p[1] == '.'))
			return false;
		if (slash == nullptr)
			return true;
		p = slash + 1;
	}
}

namespace {

}  // namespace

bool
hrw_resolve_id(const char *arg, bool group, uint32_t *id)
{
	unsigned uid, gid;
	char *end;

	// A group too is named by an account: its primary group.
	if (hrw_lookup_user(arg, &uid, &gid)) {
		*id = group ? gid : uid;
		return true;
	}
	// Empty reads as 0; otherwise digits only, within the 32 bits of an id.
	if (*arg == '\0') {
		*id = 0;
		return true;
	}
	if (*arg < '0' || *arg > '9')
		return false;
	errno = 0;
	unsigned long long v = strtoull(arg, &end, 10);
	if (errno != 0 || *end != '\0' || v > UINT32_MAX)
		return false;
	*id = static_cast<uint32_t>(v);
	return true;
}

hrw_options_result
hrw_parse_options(int argc, char **argv, FILE *out, FILE *err)
{
	int ch;

	// Parsing may run more than once in a process (the tests do): start
	// afresh.  The leading '+' stops at the first operand, as POSIX getopt
	// does; what follows is ignored.
	optind = 0;
	while ((ch = getopt(argc, argv, "+d:i:F:C:P:U:G:m:s:T:Bhv")) != -1) {
		switch (ch) {
		case 'd':
		case 'C':
		case 'P':
			if (hrw_add_device(ch != 'P' ? optarg : nullptr, ch != 'C' ? optarg : nullptr) != 0)
				return usage(err);
			break;
		case 'F':
			hrw_add_filter(optarg);
			break;
		case 'i': {
			int lo, hi;
			long long prio;
			hrw_rtprio_range(&lo, &hi);
			if (!parse_number(optarg, lo, hi, &prio))
				return refuse(err, argv[0], "%s: illegal priority (%d to %d)", optarg, lo, hi);
			if (!hrw_set_rtprio(static_cast<int>(prio))) {
				fputs("Cannot set realtime priority\n", out);
				fflush(out);
			}
			break;
		}
		case 'U':
		case 'G':
			if (!hrw_resolve_id(optarg, ch == 'G', ch == 'G' ? &hrw_dev_gid : &hrw_dev_uid))
				return refuse(err, argv[0], "%s: illegal %s name", optarg,
				              ch == 'G' ? "group" : "user");
			break;
		case 'm':
			if (!parse_mode(optarg, &hrw_dev_mode))
				return refuse(err, argv[0], "%s: illegal mode (octal, at most 07777)", optarg);
			break;
		case 's':
		case 'T':
			if (ch == 'T' && strcmp(optarg, "none") == 0) {
				hrw_tmr_dev_name = nullptr;
				break;
			}
			if (!hrw_node_name_ok(optarg))
				return refuse(err, argv[0],
				              "%s: illegal device name (a path below /dev, with no empty or .. part)",
				              optarg);
			*(ch == 's' ? &hrw_dev_name : &hrw_tmr_dev_name) = optarg;
			break;
		case 'B':
			hrw_background = 1;
			break;
		case 'v':
			if (hrw_verbose < UINT8_MAX)
				hrw_verbose++;
			break;
		default:
			return usage(err);
		}
	}
	return {false, 0};
}
