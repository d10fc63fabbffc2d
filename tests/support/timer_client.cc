// A client of libasound's timer API that the integration tests drive.
//
//   hrw_timerclient list
//       every timer snd_timer_query finds, one line each:
//       "timer CLASS SCLASS CARD DEV SUBDEV res=NS name=NAME"
//   hrw_timerclient run plain|tread
//       the high-resolution timer at 1 ms through snd_timer_open: reads for
//       a second, stops, continues, then leaves the records unread for a
//       while; prints what it counted in "key=value" lines.
//
// Periods are counted from the ticks the records carry (resolution x ticks
// is the time they cover), records as they come.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long
now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int
list(void)
{
	snd_timer_query_t *q;
	snd_timer_id_t *id;
	snd_timer_ginfo_t *gi;
	if (snd_timer_query_open(&q, "hw", 0) < 0) {
		fprintf(stderr, "snd_timer_query_open failed\n");
		return 1;
	}
	snd_timer_id_alloca(&id);
	snd_timer_ginfo_alloca(&gi);
	snd_timer_id_set_class(id, SND_TIMER_CLASS_NONE);
	for (;;) {
		if (snd_timer_query_next_device(q, id) < 0)
			return 1;
		if (snd_timer_id_get_class(id) < 0)
			break;
		snd_timer_ginfo_set_tid(gi, id);
		if (snd_timer_query_info(q, gi) < 0)
			return 1;
		printf("timer %d %d %d %d %d res=%lu name=%s\n", snd_timer_id_get_class(id),
		       snd_timer_id_get_sclass(id), snd_timer_id_get_card(id), snd_timer_id_get_device(id),
		       snd_timer_id_get_subdevice(id), snd_timer_ginfo_get_resolution(gi),
		       snd_timer_ginfo_get_name(gi));
	}
	snd_timer_query_close(q);
	return 0;
}

struct counts {
	long records = 0;
	unsigned long long ns = 0;  // time the tick records cover
	long others = 0;            // records that are not ticks
};

// Reads what comes within `ms` (what is there already, for 0), or until
// `want_ns` of ticks came.
void
read_for(snd_timer_t *t, bool tread, int ms, unsigned long long want_ns, counts *c)
{
	long long end = now_ms() + ms;
	struct pollfd pfd;
	snd_timer_poll_descriptors(t, &pfd, 1);
	while (want_ns == 0 || c->ns < want_ns) {
		long long left = end - now_ms();
		int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
		if (ready <= 0 && left <= 0)
			break;
		if (ready <= 0)
			continue;
		if (tread) {
			snd_timer_tread_t r[64];
			ssize_t n = snd_timer_read(t, r, sizeof(r));
			for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof(r[0])); i++) {
				if (r[i].event == SND_TIMER_EVENT_TICK) {
					c->records++;
					c->ns += r[i].val;  // the high-resolution timer counts ns
				} else {
					c->others++;
				}
			}
		} else {
			snd_timer_read_t r[64];
			ssize_t n = snd_timer_read(t, r, sizeof(r));
			for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof(r[0])); i++) {
				c->records++;
				c->ns += static_cast<unsigned long long>(r[i].resolution) * r[i].ticks;
			}
		}
	}
}

int
run(bool tread)
{
	snd_timer_t *t;
	int err = snd_timer_open(&t, "hw:CLASS=1,SCLASS=0,DEV=3,SUBDEV=0",
	                         SND_TIMER_OPEN_NONBLOCK | (tread ? SND_TIMER_OPEN_TREAD : 0));
	if (err < 0) {
		fprintf(stderr, "snd_timer_open: %s\n", snd_strerror(err));
		return 1;
	}
	snd_timer_info_t *info;
	snd_timer_info_alloca(&info);
	if (snd_timer_info(t, info) < 0)
		return 1;
	long res = snd_timer_info_get_resolution(info);
	printf("name=%s\nresolution=%ld\n", snd_timer_info_get_name(info), res);

	snd_timer_params_t *params;
	snd_timer_params_alloca(&params);
	snd_timer_params_set_auto_start(params, 1);
	snd_timer_params_set_ticks(params, 1000000 / res);
	snd_timer_params_set_queue_size(params, 64);
	snd_timer_params_set_filter(params, (1 << SND_TIMER_EVENT_TICK) | (1 << SND_TIMER_EVENT_START) |
	                                            (1 << SND_TIMER_EVENT_STOP) | (1 << SND_TIMER_EVENT_CONTINUE));
	if ((err = snd_timer_params(t, params)) < 0) {
		fprintf(stderr, "snd_timer_params: %s\n", snd_strerror(err));
		return 1;
	}
	// Too short a period is refused.
	snd_timer_params_set_ticks(params, 1000 / res);
	printf("short_period=%d\n", snd_timer_params(t, params));
	snd_timer_params_set_ticks(params, 1000000 / res);
	snd_timer_params(t, params);

	if ((err = snd_timer_start(t)) < 0) {
		fprintf(stderr, "snd_timer_start: %s\n", snd_strerror(err));
		return 1;
	}
	counts second;
	read_for(t, tread, 1000, 0, &second);
	printf("second_records=%ld\nsecond_periods=%llu\n", second.records, second.ns / 1000000);

	printf("stop=%d\n", snd_timer_stop(t));
	counts stopped;
	read_for(t, tread, 0, 0, &stopped);  // what came before the stop
	stopped = {};
	read_for(t, tread, 100, 0, &stopped);
	printf("stopped_records=%ld\n", stopped.records);
	printf("stop_again=%d\n", snd_timer_stop(t));

	printf("continue=%d\n", snd_timer_continue(t));
	counts resumed;
	read_for(t, tread, 5000, 100 * 1000000ull, &resumed);
	printf("resumed_periods=%llu\n", resumed.ns / 1000000);

	// Unread for about 300 periods: what is lost is counted.
	struct timespec nap = {0, 300 * 1000000L};
	long long before = now_ms();
	nanosleep(&nap, nullptr);
	counts late;
	read_for(t, tread, 0, 0, &late);
	long long slept = now_ms() - before;
	snd_timer_status_t *st;
	snd_timer_status_alloca(&st);
	snd_timer_status(t, st);
	printf("slept_ms=%lld\nlate_records=%ld\nlate_periods=%llu\noverrun=%ld\nlost=%ld\n", slept, late.records,
	       late.ns / 1000000, snd_timer_status_get_overrun(st), snd_timer_status_get_lost(st));
	snd_timer_stop(t);
	snd_timer_close(t);
	return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc == 2 && strcmp(argv[1], "list") == 0)
		return list();
	if (argc == 3 && strcmp(argv[1], "run") == 0)
		return run(strcmp(argv[2], "tread") == 0);
	fprintf(stderr, "usage: hrw_timerclient list | run plain|tread\n");
	return 2;
}
