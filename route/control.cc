// Queue control: steering queues by the events addressed to the system
// timer port 0:0, and the operations those events ask for.
//
// Queue control acts on behalf of the event's source client under the
// owner-and-lock rule.  What it does to a queue is told from the timer port
// 0:0 to that port's subscribers, as programs expect: the event as it came,
// stamped with the queue's tick after the change, on the queue it acted on
// (a player waits for its own STOP to come back this way); routing sends
// the notice this unit makes.  hrw_mtx is held throughout.
#include "route/control.h"

#include "core/client.h"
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

// The notice that tells 0:0's subscribers what `ev` did to queue q.
bool
timer_notice(const snd_seq_event *ev, uint32_t q, snd_seq_event *out) HRW_REQUIRES(hrw_mtx)
{
	const hrw_queue *queue = hrw_lookup_queue(q);
	if (queue == nullptr)
		return false;
	snd_seq_event &notice = *out;
	notice = *ev;
	notice.flags = SNDRV_SEQ_TIME_STAMP_TICK | SNDRV_SEQ_TIME_MODE_ABS;
	notice.time.tick = queue->cur_tick;
	notice.queue = static_cast<uint8_t>(q);
	notice.data.queue.queue = static_cast<uint8_t>(q);
	notice.source = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
	notice.dest = {SNDRV_SEQ_ADDRESS_SUBSCRIBERS, SNDRV_SEQ_ADDRESS_UNKNOWN};
	return true;
}

}  // namespace

bool
hrw_queue_control(const snd_seq_event *ev, snd_seq_event *notice)
{
	if (ev->dest.client != SNDRV_SEQ_CLIENT_SYSTEM || ev->dest.port != SNDRV_SEQ_PORT_SYSTEM_TIMER)
		return false;
	int32_t c = ev->source.client;
	uint32_t q = ev->data.queue.queue;
	const auto &param = ev->data.queue.param;
	bool acted = false;
	switch (ev->type) {
	case SNDRV_SEQ_EVENT_START:
		acted = hrw_queue_start(c, q);
		break;
	case SNDRV_SEQ_EVENT_CONTINUE:
		acted = hrw_queue_continue(c, q);
		break;
	case SNDRV_SEQ_EVENT_STOP:
		acted = hrw_queue_stop(c, q);
		break;
	case SNDRV_SEQ_EVENT_SETPOS_TICK:
		acted = hrw_queue_setpos_tick(c, q, param.time.tick);
		break;
	case SNDRV_SEQ_EVENT_SETPOS_TIME:
		acted = hrw_queue_setpos_time(c, q, param.time.time.tv_sec, param.time.time.tv_nsec);
		break;
	case SNDRV_SEQ_EVENT_TEMPO:
		acted = hrw_queue_tempo(c, q, param.value);
		break;
	case SNDRV_SEQ_EVENT_QUEUE_SKEW:
		acted = hrw_queue_skew(c, q, static_cast<int32_t>(param.skew.value),
		                       static_cast<int32_t>(param.skew.base));
		break;
	default:
		break;
	}
	return acted && timer_notice(ev, q, notice);
}

bool
hrw_queue_control_refused(const snd_seq_event *ev)
{
	const auto &skew = ev->data.queue.param.skew;
	return ev->dest.client == SNDRV_SEQ_CLIENT_SYSTEM && ev->dest.port == SNDRV_SEQ_PORT_SYSTEM_TIMER &&
	       ev->type == SNDRV_SEQ_EVENT_QUEUE_SKEW &&
	       (static_cast<int32_t>(skew.value) <= 0 || static_cast<int32_t>(skew.base) <= 0);
}

bool
hrw_queue_start(int32_t c, uint32_t q)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return false;
	hrw_queue_begin(queue, true);
	return true;
}

// Stop, continue, position, tempo and skew first bring the queue to the
// present, so that the time since its last update is neither lost (a stop
// freezing an old position, a continue on a running queue jumping back) nor
// counted twice or at the new rate (a new position or tempo applied to time
// that had already passed).  Inside a timer pass this adds nothing: the
// queue was brought up to the pass's clock just before.
bool
hrw_queue_continue(int32_t c, uint32_t q)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return false;
	hrw_queue_catch_up(queue);
	hrw_queue_begin(queue, false);
	return true;
}

bool
hrw_queue_stop(int32_t c, uint32_t q)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return false;
	hrw_queue_catch_up(queue);
	queue->flags &= ~HRW_Q_RUNNING;
	return true;
}

bool
hrw_queue_setpos_tick(int32_t c, uint32_t q, uint32_t tick)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return false;
	hrw_queue_catch_up(queue);
	uint64_t x = uint64_t(tick) * queue->ns_per_tick;
	queue->cur_sec = static_cast<uint32_t>(x / HRW_NSEC);
	queue->cur_nsec = static_cast<uint32_t>(x % HRW_NSEC);
	queue->cur_tick = tick;
	queue->tick_rem = 0;
	hrw_timer_kick();
	return true;
}

bool
hrw_queue_setpos_time(int32_t c, uint32_t q, uint32_t sec, uint32_t nsec)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return false;
	hrw_queue_catch_up(queue);
	queue->cur_sec = sec;
	queue->cur_nsec = nsec;
	uint64_t x = uint64_t(sec) * HRW_NSEC + nsec;
	queue->cur_tick = static_cast<uint32_t>(x / queue->ns_per_tick);
	queue->tick_rem = x % queue->ns_per_tick;
	hrw_timer_kick();
	return true;
}

bool
hrw_queue_tempo(int32_t c, uint32_t q, int32_t value)
{
	hrw_queue *queue = value > 0 ? steerable(c, q) : nullptr;
	if (queue == nullptr)
		return false;
	hrw_queue_catch_up(queue);
	queue->tempo = static_cast<uint32_t>(value);
	hrw_queue_recompute(queue);
	hrw_timer_kick();
	return true;
}

// Any positive base is taken here, unlike SET_QUEUE_TEMPO.
bool
hrw_queue_skew(int32_t c, uint32_t q, int32_t value, int32_t base)
{
	hrw_queue *queue = value > 0 && base > 0 ? steerable(c, q) : nullptr;
	if (queue == nullptr)
		return false;
	hrw_queue_catch_up(queue);
	queue->skew_value = static_cast<uint32_t>(value);
	queue->skew_base = static_cast<uint32_t>(base);
	hrw_queue_recompute(queue);
	hrw_timer_kick();
	return true;
}
