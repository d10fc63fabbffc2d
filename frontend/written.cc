// The reader of a write's buffer and the classifier of what it yields.
#include "frontend/written.h"

#include <cstring>

#include "host/cuse.h"

namespace {

constexpr int HRW_RECORD = HRW_WRITE_RECORD;
constexpr int HRW_UMP_RECORD = static_cast<int>(sizeof(snd_seq_ump_event));

// A copy from the client with the lock released and the writer_busy bit
// set, for copies that may wait.
int
hrw_copy_in_released(hrw_client *c, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx)
{
	c->status |= HRW_WRITER_BUSY;
	hrw_unlock_quiet();
	int rc = cuse_copy_in(src, dst, len);
	hrw_lock();
	c->status &= ~HRW_WRITER_BUSY;
	return rc;
}

// Copies from the client: under the lock where the host's copies cannot
// wait, otherwise with the lock released.
inline int
hrw_copy_in(const hrw_write_reader *r, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx)
{
	return r->local ? cuse_copy_in(src, dst, len) : hrw_copy_in_released(r->c, src, dst, len);
}

// Brings pos and left up to the record in slot `at`.
void
hrw_reader_step_to(hrw_write_reader *r, int at)
{
	const int left = hrw_reader_left_at(r, at);
	r->pos += r->left - left;
	r->left = left;
	r->base = at;
}

}  // namespace

int
hrw_write_read_ahead(hrw_write_reader *r, snd_seq_event *slots, int kept, int nslots)
{
	hrw_reader_step_to(r, r->at);
	const int records = static_cast<int>(static_cast<unsigned>(r->left) / HRW_RECORD);
	if (records == 0)
		return 0;
	int n = r->local ? nslots - kept : 1;
	if (n > r->burst)
		n = r->burst;
	if (n > records)
		n = records;
	// After an event that cut it short, reading ahead grows back as the
	// records come.
	if (r->burst < HRW_WRITE_BURST_MAX)
		r->burst *= 2;
	// The reader is ready for them before the copy (a failed one ends the
	// write), so that nothing of it waits across the copy.
	r->base = r->at = kept;
	r->have = kept + n;
	const int rc = hrw_copy_in(r, r->pos, &slots[kept], n * HRW_RECORD);
	return rc != 0 ? rc : 1;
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
