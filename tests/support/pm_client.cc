// A PortMidi client (Debian's libportmidi, on its ALSA sequencer backend),
// as programs written with PortMidi use the sequencer.
//
//   pm_client list
//       one line per device: "in|out INTERF NAME"
//   pm_client send [-l LATENCY-MS] NAME-SUBSTRING HEX...
//       opens the first output device whose name contains NAME-SUBSTRING
//       and writes each message ("90,3C,64") with Pm_WriteShort, or with
//       Pm_WriteSysEx when it begins with F0; prints "sent N".  With a
//       latency the messages are stamped with the time now and PortMidi
//       schedules them on a queue of its own, LATENCY-MS later
//   pm_client recv NAME-SUBSTRING COUNT [TIMEOUT-MS]
//       opens the first such input device, prints "ready", then one line
//       per message, "msg S D1 D2", until COUNT came or the time ran out
//
// Exit status 0 on success, 1 on time-out or a PortMidi error, 2 when no
// device matched.  PortMidi takes its device list once, at Pm_Initialize.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <portmidi.h>
#include <porttime.h>

static long long
now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The first device of the wanted direction whose name contains `want`.
static PmDeviceID
find_device(const char *want, int output)
{
	for (int i = 0; i < Pm_CountDevices(); i++) {
		const PmDeviceInfo *info = Pm_GetDeviceInfo(i);
		if (info != NULL && (output ? info->output : info->input) && strstr(info->name, want) != NULL)
			return i;
	}
	return pmNoDevice;
}

static int
fail(const char *what, PmError err)
{
	printf("%s: %s\n", what, Pm_GetErrorText(err));
	return 1;
}

static int
list(void)
{
	for (int i = 0; i < Pm_CountDevices(); i++) {
		const PmDeviceInfo *info = Pm_GetDeviceInfo(i);
		printf("%s %s %s\n", info->output ? "out" : "in", info->interf, info->name);
	}
	return 0;
}

static int
send(const char *want, int latency, int n, char **msgs)
{
	PmDeviceID id = find_device(want, 1);
	PortMidiStream *out;
	PmError err;

	if (id == pmNoDevice) {
		printf("no output device matching '%s'\n", want);
		return 2;
	}
	// Latency 0: the messages go out at once, unscheduled.
	if ((err = Pm_OpenOutput(&out, id, NULL, 64, NULL, NULL, latency)) != pmNoError)
		return fail("Pm_OpenOutput", err);
	for (int i = 0; i < n; i++) {
		unsigned char b[4096];
		size_t len = 0;
		for (char *p = msgs[i], *end; *p != '\0' && len < sizeof b; p = end + (*end == ',')) {
			b[len++] = (unsigned char)strtoul(p, &end, 16);
			if (end == p)
				return fail("bad message", pmBadData);
		}
		PmTimestamp now = Pt_Time();
		if (len > 0 && b[0] == 0xF0)
			err = Pm_WriteSysEx(out, now, b);
		else
			err = Pm_WriteShort(out, now, Pm_Message(b[0], len > 1 ? b[1] : 0, len > 2 ? b[2] : 0));
		if (err != pmNoError)
			return fail(b[0] == 0xF0 ? "Pm_WriteSysEx" : "Pm_WriteShort", err);
	}
	// Events still on the queue go with it when the stream closes; give
	// them their latency first, as a program that plays on would.
	if (latency > 0)
		Pt_Sleep(2 * latency + 100);
	Pm_Close(out);
	printf("sent %d\n", n);
	return 0;
}

static int
recv(const char *want, int count, int timeout_ms)
{
	PmDeviceID id = find_device(want, 0);
	PortMidiStream *in;
	PmError err;
	int seen = 0;

	if (id == pmNoDevice) {
		printf("no input device matching '%s'\n", want);
		return 2;
	}
	if ((err = Pm_OpenInput(&in, id, NULL, 64, NULL, NULL)) != pmNoError)
		return fail("Pm_OpenInput", err);
	printf("ready\n");
	fflush(stdout);
	long long deadline = now_ms() + timeout_ms;
	while (seen < count && now_ms() < deadline) {
		PmEvent ev[16];
		int got = Pm_Read(in, ev, 16);
		if (got < 0)
			return fail("Pm_Read", (PmError)got);
		if (got == 0) {
			Pt_Sleep(1);
			continue;
		}
		for (int i = 0; i < got; i++) {
			printf("msg %02X %02X %02X\n", Pm_MessageStatus(ev[i].message), Pm_MessageData1(ev[i].message),
			       Pm_MessageData2(ev[i].message));
			seen++;
		}
		fflush(stdout);
	}
	Pm_Close(in);
	return seen >= count ? 0 : 1;
}

int
main(int argc, char **argv)
{
	int status = 2;

	if (argc < 2)
		goto usage;
	Pt_Start(1, NULL, NULL);
	Pm_Initialize();
	if (strcmp(argv[1], "list") == 0)
		status = list();
	else if (strcmp(argv[1], "send") == 0 && argc >= 5 && strcmp(argv[2], "-l") == 0)
		status = send(argv[4], atoi(argv[3]), argc - 5, argv + 5);
	else if (strcmp(argv[1], "send") == 0 && argc >= 3)
		status = send(argv[2], 0, argc - 3, argv + 3);
	else if (strcmp(argv[1], "recv") == 0 && argc >= 4)
		status = recv(argv[2], atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 20000);
	else
		goto usage;
	Pm_Terminate();
	fflush(stdout);
	return status;
usage:
	fprintf(stderr, "usage: pm_client list | send [-l MS] NAME HEX... | recv NAME COUNT [TIMEOUT-MS]\n");
	return 2;
}
