// Command-line options.  Each option acts as soon as getopt returns it:
// devices and filters are added in command-line order, a priority is set
// before the next option is read, and -h (or anything getopt does not know)
// ends parsing with the usage text after what came before it took effect.
// The settings are written here only, before any thread exists.
#include "daemon/options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "daemon/log.h"
#include "daemon/platform.h"
#include "midi/device.h"

const char *hrw_dev_name = "snd/seq";
uint16_t hrw_dev_mode = 0666;
uint32_t hrw_dev_uid;
uint32_t hrw_dev_gid;
uint8_t hrw_background;

const char hrw_usage[] =
	"harrowd - RAW USB/socket to ALSA SEQ server\n"
	"\t-F /dev/umidi (install capture and playback filter)\n"
	"\t-d /dev/umidi0.0 (add capture and playback device)\n"
	"\t-C /dev/umidi0.0 (add capture only device)\n"
	"\t-P /dev/umidi0.0 (add playback only device)\n"
	"\t-U <username> (set this username for sequencer device, default is 0)\n"
	"\t-G <groupname> (set this groupname for sequencer device, default is 0)\n"
	"\t-m <mode> (set this permission mode for sequencer device, default is 0666)\n"
	"\t-s <devicename> (set sequencer device name, default is snd/seq)\n"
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
	return {true, 0};
}

const char *
invocation_name(char *argv0)
{
	if (argv0 == nullptr)
		return "harrowd";
	const char *slash = strrchr(argv0, '/');
	return slash != nullptr ? slash + 1 : argv0;
}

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
	unsigned long v = strtoul(arg, &end, 10);
	if (*end != '\0')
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
	while ((ch = getopt(argc, argv, "+d:i:F:C:P:U:G:m:s:Bhv")) != -1) {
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
		case 'i':
			if (!hrw_set_rtprio(static_cast<uint16_t>(atoi(optarg)))) {
				fputs("Cannot set realtime priority\n", out);
				fflush(out);
			}
			break;
		case 'U':
		case 'G':
			if (!hrw_resolve_id(optarg, ch == 'G', ch == 'G' ? &hrw_dev_gid : &hrw_dev_uid)) {
				fprintf(err, "%s: %s: illegal %s name\n", invocation_name(argv[0]), optarg,
				        ch == 'G' ? "group" : "user");
				fflush(err);
				return {true, 64};
			}
			break;
		case 'm':
			hrw_dev_mode = static_cast<uint16_t>(strtol(optarg, nullptr, 8));
			break;
		case 's':
			hrw_dev_name = optarg;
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
