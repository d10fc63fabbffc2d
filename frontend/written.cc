// The reader of a write's buffer and the classifier of what it yields.
#include "frontend/written.h"

#include <cstring>

#include "host/cuse.h"

namespace {

constexpr int HRW_RECORD = HRW_WRITE_RECORD;
constexpr int HRW_UMP_RECORD = static_cast<int>(sizeof(snd_seq_ump_event));

}  // namespace

// A copy from the client with the lock released and the writer_busy bit
// set, for copies that may wait.
int
hrw_copy_in_released(hrw_client *c, const void *src, void *dst, int len)
{
	c->status |= HRW_WRITER_BUSY;
	hrw_unlock_quiet();
	int rc = cuse_copy_in(src, dst, len);
	hrw_lock();
	c->status &= ~HRW_WRITER_BUSY;
	return rc;
}

int
hrw_written_rest(hrw_write_reader *r, snd_seq_event *ev, hrw_written *w)
{
	// A UMP record is longer, and data follows a variable-length one: what
	// was read ahead behind the record is not a record, and the next is
	// read from the event's end, one record first, since a writer of such
	// events tends to write more of them.
	hrw_reader_step_to(r, r->at - 1);
	r->base = r->have = r->at;
	r->burst = 1;
	if (hrw_is_ump(ev)) {
		if (r->left < HRW_UMP_RECORD)
			return CUSE_ERR_INVALID;
		if (int rc = hrw_copy_in(r, r->pos + HRW_RECORD, &w->ump3, sizeof(w->ump3)); rc != 0)
			return rc;
		r->pos += HRW_UMP_RECORD;
		r->left -= HRW_UMP_RECORD;
		ev->flags &= ~SNDRV_SEQ_EVENT_LENGTH_MASK;  // a packet is its own length
		w->size = HRW_UMP_RECORD;
		return 1;
	}
	const uint32_t len = hrw_ext_len(ev);
	if (len > static_cast<uint32_t>(r->left - HRW_RECORD))
		return CUSE_ERR_INVALID;
	w->data_whole = len <= HRW_MAX_EXT_LEN;
	if (w->data_whole)
		if (int rc = hrw_copy_in(r, r->pos + HRW_RECORD, r->data, static_cast<int>(len)); rc != 0)
			return rc;
	hrw_set_ext(ev, w->data_whole ? r->data : nullptr, len);
	w->size = HRW_RECORD + static_cast<int>(len);
	r->pos += w->size;
	r->left -= w->size;
	return 1;
}

bool
hrw_travels_variable(uint8_t type)
{
	return type == SNDRV_SEQ_EVENT_SYSEX || (type >= SNDRV_SEQ_EVENT_USR_VAR0 && type <= SNDRV_SEQ_EVENT_USR_VAR4);
}
