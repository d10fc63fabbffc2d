// The routing path in process: one note-on from a sender port dispatched to
// N subscribers (N = 1, 4, 16), each a user client opened through the real
// open method over the in-process test host.  Every iteration takes hrw_mtx,
// dispatches one event and empties the subscribers' input rings (as their
// reads would), so no delivery is ever dropped for a full ring; the counters
// say how many events and deliveries per second the path sustains.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/io.h"
#include "queue/clock.h"
#include "route/route.h"
#include "route/subscription.h"
#include "route/timer.h"
#include "tests/support/seq_init.h"
#include "tests/support/test_host.h"

namespace {

void
drain(hrw_client *c)
{
	c->program->in_read = c->program->in_write;
}

// A note-on from port 0 of `sender` to the port's subscribers.
snd_seq_event
note_from(const hrw_client *sender)
{
	snd_seq_event ev{};
	ev.type = SNDRV_SEQ_EVENT_NOTEON;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source = {(uint8_t)sender->number, 0};
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev.data.note.note = 60;
	ev.data.note.velocity = 100;
	return ev;
}

// One note-on from `sender` dispatched each iteration, the rings of `rx`
// emptied after it as their reads would; the deliveries made.
uint64_t
route_loop(benchmark::State &state, hrw_client *sender, const std::vector<hrw_client *> &rx)
{
	const snd_seq_event ev = note_from(sender);
	uint64_t delivered = 0;
	for (auto _ : state) {
		hrw_lock();
		snd_seq_event e = ev;
		hrw_dispatch_event(sender, &e);
		for (hrw_client *c : rx) {
			delivered += hrw_ring_count(c);
			drain(c);
		}
		hrw_unlock();
	}
	return delivered;
}

// One sender port 0 and `n` subscriber clients with a port 0 each; owns the
// files it opened and closes them, which removes ports and subscriptions.
struct route_fixture {
	test_file *sender = nullptr;
	std::vector<test_file *> receivers;
	bool ok = true;

	explicit route_fixture(int n)
	{
		test_seq_init();
		sender = test_open(CUSE_FFLAG_READ | CUSE_FFLAG_WRITE);
		for (int i = 0; i < n; i++)
			receivers.push_back(test_open(CUSE_FFLAG_READ | CUSE_FFLAG_WRITE));
		hrw_lock();
		hrw_client *sc = sender ? test_client(sender) : nullptr;
		hrw_port *sp = sc ? hrw_create_port(sc, 0) : nullptr;
		if (sp == nullptr) {
			ok = false;
		} else {
			sp->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
		}
		for (test_file *f : receivers) {
			hrw_client *dc = f ? test_client(f) : nullptr;
			hrw_port *dp = dc ? hrw_create_port(dc, 0) : nullptr;
			if (!ok || dp == nullptr) {
				ok = false;
				break;
			}
			dp->capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
			snd_seq_port_subscribe req{};
			req.sender = sp->addr;
			req.dest = dp->addr;
			if (hrw_subscribe(sc, sc, sp, dc, dp, &req) != hrw_err::none)
				ok = false;
			drain(dc);
		}
		hrw_unlock_quiet();
	}

	~route_fixture()
	{
		for (test_file *f : receivers)
			if (f)
				test_close(f);
		if (sender)
			test_close(sender);
	}
};

void
BM_route_to_subscribers(benchmark::State &state)
{
	int n = (int)state.range(0);
	route_fixture fx(n);
	if (!fx.ok) {
		state.SkipWithError("could not set up clients, ports and subscriptions");
		return;
	}
	hrw_client *sc = test_client(fx.sender);
	std::vector<hrw_client *> rx;
	for (test_file *f : fx.receivers)
		rx.push_back(test_client(f));

	const uint64_t delivered = route_loop(state, sc, rx);
	if (delivered != (uint64_t)state.iterations() * (uint64_t)n) {
		state.SkipWithError("deliveries were lost or never made");
		return;
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["events/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
	state.counters["deliveries/s"] = benchmark::Counter((double)delivered, benchmark::Counter::kIsRate);
	hrw_lock();
	state.counters["sender_lost"] = sc->event_lost;
	hrw_unlock_quiet();
}

BENCHMARK(BM_route_to_subscribers)->Arg(1)->Arg(4)->Arg(16);

// One note-on from port 0 of a client to its own port 1, with N clients
// open (N = 1 or 191): the others, each with a port 0, are opened first, so
// the sender holds the highest number.  Routing looks nothing up by walking
// clients or ports, so both cost the same.
void
BM_route_with_clients_open(benchmark::State &state)
{
	const int n = (int)state.range(0);
	test_seq_init();
	std::vector<test_file *> files;
	for (int i = 0; i < n; i++)
		files.push_back(test_open(CUSE_FFLAG_READ | CUSE_FFLAG_WRITE));
	bool ok = true;
	hrw_client *sc = nullptr;
	hrw_lock();
	for (test_file *f : files) {
		hrw_client *c = f ? test_client(f) : nullptr;
		hrw_port *p = c ? hrw_create_port(c, 0) : nullptr;
		if (p == nullptr) {
			ok = false;
			break;
		}
		p->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ | SNDRV_SEQ_PORT_CAP_WRITE |
		                SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
		sc = c;
	}
	hrw_port *in = ok ? hrw_create_port(sc, 1) : nullptr;
	if (in != nullptr) {
		in->capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
		snd_seq_port_subscribe req{};
		req.sender = {(uint8_t)sc->number, 0};
		req.dest = in->addr;
		ok = hrw_subscribe(sc, sc, hrw_find_port(sc, 0), sc, in, &req) == hrw_err::none;
		drain(sc);
	}
	hrw_unlock_quiet();
	if (!ok || in == nullptr || sc->number != n) {
		state.SkipWithError("could not set up clients, ports and the subscription");
	} else {
		const uint64_t delivered = route_loop(state, sc, {sc});
		if (delivered != (uint64_t)state.iterations())
			state.SkipWithError("deliveries were lost or never made");
		else
			state.SetItemsProcessed(state.iterations());
	}
	for (test_file *f : files)
		if (f)
			test_close(f);
}

BENCHMARK(BM_route_with_clients_open)->ArgName("clients")->Arg(1)->Arg(191);

// The write method with N events per call (N = 1, 64, 256) to one
// subscriber, copies made under the lock as on the FUSE host; the
// subscriber's ring is emptied after each call.  What a write costs per
// event in the daemon, without the node's hand-offs.
void
BM_write_to_subscriber(benchmark::State &state)
{
	const int n = (int)state.range(0);
	test_host_offer_additions(true);
	{
		route_fixture fx(1);
		if (!fx.ok) {
			state.SkipWithError("could not set up clients, ports and subscriptions");
			test_host_offer_additions(false);
			return;
		}
		hrw_client *sc = test_client(fx.sender);
		hrw_client *rc = test_client(fx.receivers[0]);
		std::vector<snd_seq_event> batch(n, note_from(sc));
		const int len = n * (int)sizeof(snd_seq_event);
		uint64_t delivered = 0;
		test_host_use(fx.sender);
		for (auto _ : state) {
			if (hrw_write(test_host_dev(), CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, batch.data(), len) != len) {
				state.SkipWithError("the write failed");
				break;
			}
			hrw_lock();
			delivered += hrw_ring_count(rc);
			drain(rc);
			hrw_unlock_quiet();
		}
		test_host_use(nullptr);
		if (delivered == (uint64_t)state.iterations() * (uint64_t)n) {
			state.SetItemsProcessed(state.iterations() * n);
		} else if (!state.error_occurred()) {
			state.SkipWithError("deliveries were lost or never made");
		}
	}
	test_host_offer_additions(false);
}

BENCHMARK(BM_write_to_subscriber)->Arg(1)->Arg(64)->Arg(256);

}  // namespace
