// libasound's MIDI event coder behind plain bytes (see alsa_coder.h).
#include "tests/support/alsa_coder.h"

#include <alsa/asoundlib.h>

#include <cstring>

// Both directions copy whole records with memcpy between libasound's event and the 28-byte array,
// so a record of another size must stop the build. Each call makes and frees its own coder, so no
// state passes between calls.
static_assert(sizeof(snd_seq_event_t) == 28);

std::vector<uint8_t>
hrw_alsa_decode(const hrw_alsa_event &in)
{
	snd_midi_event_t *coder;
	if (snd_midi_event_new(0, &coder) < 0)
		return {};
	snd_midi_event_no_status(coder, 1);
	snd_seq_event_t ev;
	memcpy(&ev, in.rec.data(), sizeof(ev));
	std::vector<uint8_t> ext = in.ext;
	if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE) {
		// Length and pointer come from the local copy of the data, whatever the record held in
		// those fields.
		ev.data.ext.len = static_cast<unsigned>(ext.size());
		ev.data.ext.ptr = ext.data();
	}
	unsigned char buf[1024];
	long n = snd_midi_event_decode(coder, buf, sizeof(buf), &ev);
	snd_midi_event_free(coder);
	// Zero and negative error codes both become an empty result.
	return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

std::vector<hrw_alsa_event>
hrw_alsa_encode(const std::vector<uint8_t> &bytes)
{
	std::vector<hrw_alsa_event> out;
	snd_midi_event_t *coder;
	if (snd_midi_event_new(256, &coder) < 0)
		return out;
	for (uint8_t b : bytes) {
		snd_seq_event_t ev;
		memset(&ev, 0, sizeof(ev));
		// Bytes 90 3C 64 give 0, 0, then 1: only the third adds an event.
		if (snd_midi_event_encode_byte(coder, b, &ev) <= 0)
			continue;
		hrw_alsa_event e;
		if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE) {
			const uint8_t *data = static_cast<const uint8_t *>(ev.data.ext.ptr);
			// The pointer leads into the coder's own buffer, which later bytes overwrite, so the
			// data is copied out now.
			e.ext.assign(data, data + ev.data.ext.len);
			ev.data.ext.ptr = nullptr;
		}
		memcpy(e.rec.data(), &ev, sizeof(ev));
		out.push_back(e);
	}
	snd_midi_event_free(coder);
	return out;
}
