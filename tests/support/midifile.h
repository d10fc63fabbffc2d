// Small Standard MIDI Files for the tests that drive aplaymidi and
// arecordmidi.
//
// hrw_smf_write builds a format-0 file from channel messages at absolute
// tick times (one tempo event first, end-of-track last), hrw_smf_write_tracks
// a format-1 file whose tracks may name their MIDI ports; hrw_smf_read parses
// what arecordmidi records (format 0 or 1, running status, meta events
// skipped) back into the channel messages of every track, merged in time
// order, and its SysEx events apart.  Header-only: the integration tests and the benchmark use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One channel message at an absolute tick.  `data2` is unused for the
// two-byte messages (program change, channel pressure).
struct hrw_smf_event {
	uint32_t tick = 0;
	uint8_t status = 0;
	uint8_t data1 = 0;
	uint8_t data2 = 0;
};

struct hrw_smf {
	int format = 0;
	int ppq = 96;             // ticks per quarter note
	uint32_t tempo = 500000;  // microseconds per quarter note (first tempo event)
	std::vector<hrw_smf_event> events;
	// Each SysEx event of the file as its kind byte (F0 for a message or
	// its first part, F7 for a part that continues one) and its bytes.
	std::vector<std::vector<uint8_t>> sysex;
};

namespace hrw_smf_detail {

inline void
put_be(std::vector<uint8_t> *out, uint32_t v, int bytes)
{
	for (int i = bytes - 1; i >= 0; i--)
		out->push_back(uint8_t(v >> (8 * i)));
}

// Variable-length quantity: 7 bits a byte, high bit set on all but the last.
inline void
put_vlq(std::vector<uint8_t> *out, uint32_t v)
{
	uint8_t tmp[5];
	int n = 0;
	tmp[n++] = v & 0x7F;
	while ((v >>= 7) != 0)
		tmp[n++] = 0x80 | (v & 0x7F);
	while (n > 0)
		out->push_back(tmp[--n]);
}

// Data bytes that follow a channel status byte.
inline int
channel_data_len(uint8_t status)
{
	uint8_t kind = status & 0xF0;
	return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

struct reader {
	const std::vector<uint8_t> &b;
	size_t pos;
	size_t end;

	bool
	byte(uint8_t *v)
	{
		if (pos >= end)
			return false;
		*v = b[pos++];
		return true;
	}

	bool
	vlq(uint32_t *v)
	{
		*v = 0;
		for (int i = 0; i < 4; i++) {
			uint8_t c;
			if (!byte(&c))
				return false;
			*v = (*v << 7) | (c & 0x7F);
			if (!(c & 0x80))
				return true;
		}
		return false;
	}

	bool
	skip(uint32_t n)
	{
		if (end - pos < n)
			return false;
		pos += n;
		return true;
	}
};

inline uint32_t
get_be(const std::vector<uint8_t> &b, size_t at, int bytes)
{
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		v = (v << 8) | b[at + i];
	return v;
}

// Parses one MTrk body [pos, end) into *smf; false on a malformed track.
inline bool
read_track(const std::vector<uint8_t> &b, size_t pos, size_t end, hrw_smf *smf, bool *tempo_seen)
{
	reader r{b, pos, end};
	uint32_t tick = 0;
	uint8_t running = 0;
	while (r.pos < r.end) {
		uint32_t delta;
		uint8_t c;
		if (!r.vlq(&delta) || !r.byte(&c))
			return false;
		tick += delta;
		if (c == 0xFF) {
			uint8_t type;
			uint32_t len;
			if (!r.byte(&type) || !r.vlq(&len) || r.end - r.pos < len)
				return false;
			if (type == 0x51 && len == 3 && !*tempo_seen) {
				smf->tempo = get_be(b, r.pos, 3);
				*tempo_seen = true;
			}
			r.skip(len);
			if (type == 0x2F)
				return true;
			continue;
		}
		if (c == 0xF0 || c == 0xF7) {
			uint32_t len;
			if (!r.vlq(&len) || r.end - r.pos < len)
				return false;
			std::vector<uint8_t> sx = {c};
			sx.insert(sx.end(), b.begin() + long(r.pos), b.begin() + long(r.pos + len));
			smf->sysex.push_back(sx);
			r.skip(len);
			running = 0;
			continue;
		}
		hrw_smf_event ev;
		ev.tick = tick;
		if (c & 0x80) {
			running = c;
			if (!r.byte(&ev.data1))
				return false;
		} else {
			if (running == 0)
				return false;
			ev.data1 = c;  // running status: c was the first data byte
		}
		ev.status = running;
		if (channel_data_len(running) == 2 && !r.byte(&ev.data2))
			return false;
		smf->events.push_back(ev);
	}
	return true;
}

}  // namespace hrw_smf_detail

// A format-0 file: tempo meta event, the events (sorted by tick, stable), end.
// A track of a format-1 file: its channel messages and, when `port` is 0
// or more, a MIDI port meta event (FF 21) naming the port it plays on.
struct hrw_smf_track {
	int port = -1;
	std::vector<hrw_smf_event> events;
};

namespace hrw_smf_detail {

// One MTrk chunk: the tempo event when tempo is not 0, the port event, the
// messages in time order, end-of-track.
inline void
put_track(std::vector<uint8_t> *out, std::vector<hrw_smf_event> events, uint32_t tempo, int port)
{
	std::stable_sort(events.begin(), events.end(),
	                 [](const hrw_smf_event &a, const hrw_smf_event &b) { return a.tick < b.tick; });
	std::vector<uint8_t> trk;
	if (tempo != 0) {
		put_vlq(&trk, 0);
		trk.insert(trk.end(), {0xFF, 0x51, 0x03});
		put_be(&trk, tempo, 3);
	}
	if (port >= 0) {
		put_vlq(&trk, 0);
		trk.insert(trk.end(), {0xFF, 0x21, 0x01, uint8_t(port)});
	}
	uint32_t last = 0;
	for (const hrw_smf_event &ev : events) {
		put_vlq(&trk, ev.tick - last);
		last = ev.tick;
		trk.push_back(ev.status);
		trk.push_back(ev.data1 & 0x7F);
		if (channel_data_len(ev.status) == 2)
			trk.push_back(ev.data2 & 0x7F);
	}
	put_vlq(&trk, 0);
	trk.insert(trk.end(), {0xFF, 0x2F, 0x00});
	out->insert(out->end(), {'M', 'T', 'r', 'k'});
	put_be(out, uint32_t(trk.size()), 4);
	out->insert(out->end(), trk.begin(), trk.end());
}

inline std::vector<uint8_t>
header(int format, size_t tracks, int ppq)
{
	std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
	put_be(&out, 6, 4);
	put_be(&out, uint32_t(format), 2);
	put_be(&out, uint32_t(tracks), 2);
	put_be(&out, uint32_t(ppq), 2);
	return out;
}

}  // namespace hrw_smf_detail

inline std::vector<uint8_t>
hrw_smf_write(std::vector<hrw_smf_event> events, int ppq, uint32_t tempo)
{
	std::vector<uint8_t> out = hrw_smf_detail::header(0, 1, ppq);
	hrw_smf_detail::put_track(&out, std::move(events), tempo, -1);
	return out;
}

// A format-1 file, the tempo in its first track.
inline std::vector<uint8_t>
hrw_smf_write_tracks(const std::vector<hrw_smf_track> &tracks, int ppq, uint32_t tempo)
{
	std::vector<uint8_t> out = hrw_smf_detail::header(1, tracks.size(), ppq);
	for (size_t i = 0; i < tracks.size(); i++)
		hrw_smf_detail::put_track(&out, tracks[i].events, i == 0 ? tempo : 0, tracks[i].port);
	return out;
}

inline bool
hrw_smf_save(const std::string &path, const std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

inline bool
hrw_smf_write_file(const std::string &path, const std::vector<hrw_smf_event> &events, int ppq = 96,
                   uint32_t tempo = 500000)
{
	return hrw_smf_save(path, hrw_smf_write(events, ppq, tempo));
}

// Parses a whole file image; false with a reason in *err when malformed or
// when it uses SMPTE time division.
inline bool
hrw_smf_read(const std::vector<uint8_t> &b, hrw_smf *smf, std::string *err)
{
	using namespace hrw_smf_detail;
	*smf = hrw_smf();
	if (b.size() < 14 || get_be(b, 0, 4) != 0x4D546864 || get_be(b, 4, 4) < 6) {
		*err = "no MThd header";
		return false;
	}
	smf->format = int(get_be(b, 8, 2));
	uint32_t tracks = get_be(b, 10, 2);
	uint32_t division = get_be(b, 12, 2);
	if (division & 0x8000) {
		*err = "SMPTE division";
		return false;
	}
	smf->ppq = int(division);
	size_t pos = 8 + get_be(b, 4, 4);
	bool tempo_seen = false;
	for (uint32_t t = 0; t < tracks; t++) {
		if (pos > b.size() || b.size() - pos < 8) {
			*err = "missing track " + std::to_string(t);
			return false;
		}
		uint32_t len = get_be(b, pos + 4, 4);
		bool is_track = get_be(b, pos, 4) == 0x4D54726B;
		pos += 8;
		if (b.size() - pos < len) {
			*err = "track " + std::to_string(t) + " runs past the end";
			return false;
		}
		if (is_track && !read_track(b, pos, pos + len, smf, &tempo_seen)) {
			*err = "malformed track " + std::to_string(t);
			return false;
		}
		pos += len;
	}
	std::stable_sort(smf->events.begin(), smf->events.end(),
	                 [](const hrw_smf_event &x, const hrw_smf_event &y) { return x.tick < y.tick; });
	return true;
}

inline bool
hrw_smf_read_file(const std::string &path, hrw_smf *smf, std::string *err)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr) {
		*err = "cannot open " + path;
		return false;
	}
	std::vector<uint8_t> b;
	uint8_t buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		b.insert(b.end(), buf, buf + n);
	fclose(f);
	return hrw_smf_read(b, smf, err);
}
