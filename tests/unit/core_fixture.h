// A fixture for the port, routing, request and subscription tests: user
// clients opened through the real open method, ports made directly under
// hrw_mtx, the handlers called under the lock as the dispatcher calls them,
// and a look at what each client's input ring received.
//
// Tear-down checks that every port side is consistent (count equals the
// list length, every record linked twice, the exclusive mark only on a
// non-empty side) before SeqTest closes the clients and checks that none
// is left.
#pragma once

#include <tuple>
#include <vector>

#include "core/port.h"
#include "core/subscription.h"
#include "frontend/requests.h"
#include "route/route.h"
#include "tests/support/seq_fixture.h"

constexpr uint32_t HRW_CAP_ALL = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                                 SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

// What is wrong with the sides of one port, or empty.
inline std::string
hrw_side_fault(const hrw_port *p)
{
	int n = 0;
	for (hrw_subscription *s = p->c_src.head.first; s != nullptr; s = s->src_link.next, n++)
		if (s->links != 2)
			return "c_src record with links " + std::to_string(s->links);
	if (n != p->c_src.count)
		return "c_src count " + std::to_string(p->c_src.count) + " for " + std::to_string(n) + " records";
	if (n == 0 && p->c_src.exclusive)
		return "exclusive mark on an empty c_src";
	n = 0;
	for (hrw_subscription *s = p->c_dst.head.first; s != nullptr; s = s->dst_link.next, n++)
		if (s->links != 2)
			return "c_dst record with links " + std::to_string(s->links);
	if (n != p->c_dst.count)
		return "c_dst count " + std::to_string(p->c_dst.count) + " for " + std::to_string(n) + " records";
	if (n == 0 && p->c_dst.exclusive)
		return "exclusive mark on an empty c_dst";
	return "";
}

// Every fault on every port of every client; hrw_mtx held.
inline std::string
hrw_all_side_faults(void)
{
	std::string out;
	for (hrw_client *c = hrw_system_client(); c != nullptr;
	     c = c == hrw_system_client() ? hrw_clients.first : c->link.next) {
		int n = 0;
		for (hrw_port *p = c->ports.first; p != nullptr; p = p->link.next, n++) {
			std::string f = hrw_side_fault(p);
			if (!f.empty())
				out += std::to_string(p->addr.client) + ":" + std::to_string(p->addr.port) + " " + f +
				       "\n";
		}
		if (n != c->num_ports)
			out += "client " + std::to_string(c->number) + " num_ports mismatch\n";
	}
	return out;
}

class CoreTest : public SeqTest {
protected:
	void
	TearDown() override
	{
		lock();
		std::string faults = hrw_all_side_faults();
		unlock();
		EXPECT_EQ(faults, "");
		SeqTest::TearDown();
	}

	void
	lock()
	{
		hrw_lock();
	}
	void
	unlock()
	{
		hrw_unlock();
	}

	hrw_client *
	client(int fflags = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE)
	{
		test_file *f = open_client(fflags);
		return f != nullptr ? test_client(f) : nullptr;
	}

	// A port made directly, without the request's announcement.
	hrw_port *
	port(hrw_client *c, int number, uint32_t caps = HRW_CAP_ALL)
	{
		return locked([&] {
			hrw_port *p = hrw_create_port(c, number);
			if (p != nullptr)
				p->capability = caps;
			return p;
		});
	}

	// Takes every event waiting in the client's ring.
	std::vector<snd_seq_event>
	drain(hrw_client *c)
	{
		return locked([&] {
			std::vector<snd_seq_event> out;
			while (c->program->in_read != c->program->in_write)
				out.push_back(c->program->in_ring[c->program->in_read++ % HRW_IN_RING_SIZE]);
			return out;
		});
	}

	static snd_seq_port_subscribe
	sub_req(snd_seq_addr sender, snd_seq_addr dest, uint32_t flags = 0, uint8_t queue = 0)
	{
		snd_seq_port_subscribe r{};
		r.sender = sender;
		r.dest = dest;
		r.flags = flags;
		r.queue = queue;
		return r;
	}

	int
	subscribe(hrw_client *caller, snd_seq_addr sender, snd_seq_addr dest, uint32_t flags = 0, uint8_t queue = 0)
	{
		snd_seq_port_subscribe r = sub_req(sender, dest, flags, queue);
		return locked([&] { return hrw_ioctl_subscribe_port(caller, &r); });
	}

	int
	unsubscribe(hrw_client *caller, snd_seq_addr sender, snd_seq_addr dest, uint32_t flags = 0, uint8_t queue = 0)
	{
		snd_seq_port_subscribe r = sub_req(sender, dest, flags, queue);
		return locked([&] { return hrw_ioctl_unsubscribe_port(caller, &r); });
	}

	// Subscribes the client's port to the announce port 0:1.
	int
	listen(hrw_client *c, int port)
	{
		return subscribe(c, {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE}, addr(c, port));
	}

	static snd_seq_addr
	addr(const hrw_client *c, int port)
	{
		return snd_seq_addr{static_cast<uint8_t>(c->number), static_cast<uint8_t>(port)};
	}

	static snd_seq_event
	note_from(const hrw_client *c, int port, uint8_t type = SNDRV_SEQ_EVENT_NOTEON)
	{
		snd_seq_event ev{};
		ev.type = type;
		ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
		ev.source = addr(c, port);
		ev.dest = {SNDRV_SEQ_ADDRESS_SUBSCRIBERS, SNDRV_SEQ_ADDRESS_UNKNOWN};
		ev.data.note.note = 60;
		ev.data.note.velocity = 100;
		return ev;
	}

	// Two clients with a port 0 each, the first's subscribed to the
	// second's, and the announcements of that already taken.
	std::pair<hrw_client *, hrw_client *>
	linked_pair(int dest_fflags = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE)
	{
		hrw_client *a = client();
		hrw_client *b = client(dest_fflags);
		port(a, 0);
		port(b, 0);
		EXPECT_EQ(subscribe(a, addr(a, 0), addr(b, 0)), 0);
		drain(a);
		drain(b);
		return {a, b};
	}

	void
	dispatch(hrw_client *c, snd_seq_event ev)
	{
		locked([&] { hrw_dispatch_event(c, &ev); });
	}
};

// Short description of an announcement for comparing sequences.
struct hrw_seen {
	uint8_t type;
	snd_seq_addr dest;
	snd_seq_addr a;  // data.addr, or data.connect.sender
	snd_seq_addr b;  // data.connect.dest (zero for port announcements)

	bool
	operator==(const hrw_seen &o) const
	{
		return type == o.type && dest.client == o.dest.client && dest.port == o.dest.port &&
		       a.client == o.a.client && a.port == o.a.port && b.client == o.b.client && b.port == o.b.port;
	}
};

inline std::ostream &
operator<<(std::ostream &os, const hrw_seen &s)
{
	return os << "{" << int(s.type) << " to " << int(s.dest.client) << ":" << int(s.dest.port) << " "
	          << int(s.a.client) << ":" << int(s.a.port) << " " << int(s.b.client) << ":" << int(s.b.port) << "}";
}

inline std::vector<hrw_seen>
hrw_seen_of(const std::vector<snd_seq_event> &evs)
{
	std::vector<hrw_seen> out;
	for (const snd_seq_event &e : evs) {
		hrw_seen s{e.type, e.dest, e.data.connect.sender, e.data.connect.dest};
		out.push_back(s);
	}
	return out;
}
