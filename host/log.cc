// The -v report.  Losses are counted where they happen, in the event_lost
// of the client delivered for, with no report on the routing path; once a
// second the scan loop compares the counts with those it last told.  A count
// that went down was reset by its client (SET_CLIENT_INFO) and is taken as
// it is now.
#include "host/log.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/client.h"
#include "core/lock.h"
#include "core/name.h"

uint8_t hrw_verbose;
void (*hrw_log_sink)(const char *line);

namespace {

bool to_syslog;

// Under systemd standard error may be the journal (JOURNAL_STREAM names
// its device and inode), which puts the name before each line itself.
bool
stderr_is_journal(void)
{
	const char *stream = getenv("JOURNAL_STREAM");
	unsigned long long dev, ino;
	struct stat st;
	return stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0 &&
	       st.st_dev == dev && st.st_ino == ino;
}

// The count last told for each client number, and for which record: a
// new client under the same number starts from nothing.  (A new record at
// the old one's address starts below the old count, which reads as a reset.)
struct lost_seen {
	const hrw_client *client;
	int32_t lost;
};
lost_seen hrw_lost_seen[HRW_MAX_CLIENTS];

}  // namespace

void
hrw_log(int level, const char *fmt, ...)
{
	if (hrw_verbose < level)
		return;
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (hrw_log_sink != nullptr)
		hrw_log_sink(line);
	else if (to_syslog)
		syslog(LOG_INFO, "%s", line);
	else {
		static const bool journal = stderr_is_journal();
		fprintf(stderr, "%s%s\n", journal ? "" : "harrowd: ", line);
	}
}

void
hrw_log_to_syslog(void)
{
	openlog("harrowd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	to_syslog = true;
}

void
hrw_log_losses(void)
{
	if (hrw_verbose < 1)
		return;
	struct report {
		int32_t number;
		int32_t lost;
		char name[64];
	} reports[HRW_MAX_CLIENTS];
	int count = 0;

	hrw_lock();
	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next) {
		if (c->number <= 0 || c->number >= HRW_MAX_CLIENTS)
			continue;
		lost_seen &seen = hrw_lost_seen[c->number];
		if (seen.client != c)
			seen = {c, 0};
		else if (c->event_lost < seen.lost)
			seen.lost = c->event_lost;
		if (c->event_lost > seen.lost) {
			reports[count].number = c->number;
			reports[count].lost = c->event_lost - seen.lost;
			hrw_copy_name(reports[count].name, c->name);
			count++;
			seen.lost = c->event_lost;
		}
	}
	hrw_unlock_quiet();

	for (int i = 0; i < count; i++)
		hrw_log(1, "client %d (%s): %d events lost", reports[i].number, reports[i].name, reports[i].lost);
}
