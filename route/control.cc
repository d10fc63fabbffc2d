// Queue control: steering queues by the events addressed to the system
// timer port 0:0, and the operations those events ask for.
//
// Queue control acts on behalf of the event's source client under the
// owner-and-lock rule and never stops the event's routing.  hrw_mtx is held
// throughout.
#include "route/control.h"

#include "queue/clock.h"
#include "queue/queue.h"

namespace {

// The queue client c may steer, or null: the common checks of every
// control operation, which end it silently.
hrw_queue *
steerable(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx)
{
	hrw_queue *queue = hrw_lookup_queue(q);
	if (queue == nullptr || !hrw_queue_may_change(queue, c))
		return nullptr;
	return queue;
}

}  // namespace

void
hrw_queue_control(const snd_seq_event *ev)
{
	if (ev->dest.client != SNDRV_SEQ_CLIENT_SYSTEM || ev->dest.port != SNDRV_SEQ_PORT_SYSTEM_TIMER)
		return;
	int32_t c = ev->source.client;
	uint32_t q = ev->data.queue.queue;
	const auto &param = ev->data.queue.param;
	switch (ev->type) {
	case SNDRV_SEQ_EVENT_START:
		hrw_queue_start(c, q);
		break;
	case SNDRV_SEQ_EVENT_CONTINUE:
		hrw_queue_continue(c, q);
		break;
	case SNDRV_SEQ_EVENT_STOP:
		hrw_queue_stop(c, q);
		break;
	case SNDRV_SEQ_EVENT_SETPOS_TICK:
		hrw_queue_setpos_tick(c, q, param.time.tick);
		break;
	case SNDRV_SEQ_EVENT_SETPOS_TIME:
		hrw_queue_setpos_time(c, q, param.time.time.tv_sec, param.time.time.tv_nsec);
		break;
	case SNDRV_SEQ_EVENT_TEMPO:
		hrw_queue_tempo(c, q, param.value);
		break;
	case SNDRV_SEQ_EVENT_QUEUE_SKEW:
		hrw_queue_skew(c, q, static_cast<int32_t>(param.skew.value), static_cast<int32_t>(param.skew.base));
		break;
	default:
		break;
	}
}

void
hrw_queue_start(int32_t c, uint32_t q)
{
	if (hrw_queue *queue = steerable(c, q))
		hrw_queue_begin(queue, true);
}

// Stop, continue, position, tempo and skew first bring the queue to the
// present, so that the time since its last update is neither lost (a stop
// freezing an old position, a continue on a running queue jumping back) nor
// counted twice or at the new rate (a new position or tempo applied to time
// that had already passed).  Inside a timer pass this adds nothing: the
// queue was brought up to the pass's clock just before.
void
hrw_queue_continue(int32_t c, uint32_t q)
{
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		hrw_queue_begin(queue, false);
	}
}

void
hrw_queue_stop(int32_t c, uint32_t q)
{
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		queue->flags &= ~HRW_Q_RUNNING;
	}
}

void
hrw_queue_setpos_tick(int32_t c, uint32_t q, uint32_t tick)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return;
	hrw_queue_catch_up(queue);
	uint64_t x = uint64_t(tick) * queue->ns_per_tick;
	queue->cur_sec = static_cast<uint32_t>(x / HRW_NSEC);
	queue->cur_nsec = static_cast<uint32_t>(x % HRW_NSEC);
	queue->cur_tick = tick;
	queue->tick_rem = 0;
	hrw_timer_kick();
}

void
hrw_queue_setpos_time(int32_t c, uint32_t q, uint32_t sec, uint32_t nsec)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return;
	hrw_queue_catch_up(queue);
	queue->cur_sec = sec;
	queue->cur_nsec = nsec;
	uint64_t x = uint64_t(sec) * HRW_NSEC + nsec;
	queue->cur_tick = static_cast<uint32_t>(x / queue->ns_per_tick);
	queue->tick_rem = x % queue->ns_per_tick;
	hrw_timer_kick();
}

void
hrw_queue_tempo(int32_t c, uint32_t q, int32_t value)
{
	if (value <= 0)
		return;
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		queue->tempo = static_cast<uint32_t>(value);
		hrw_queue_recompute(queue);
		hrw_timer_kick();
	}
}

// Any positive base is taken here, unlike SET_QUEUE_TEMPO.
void
hrw_queue_skew(int32_t c, uint32_t q, int32_t value, int32_t base)
{
	if (value <= 0 || base <= 0)
		return;
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		queue->skew_value = static_cast<uint32_t>(value);
		queue->skew_base = static_cast<uint32_t>(base);
		hrw_queue_recompute(queue);
		hrw_timer_kick();
	}
}
