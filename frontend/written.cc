// The reader of a write's buffer and the classifier of what it yields.
#include "frontend/written.h"

#include <cstring>

#include "host/cuse.h"

namespace {

constexpr int HRW_RECORD = HRW_WRITE_RECORD;
constexpr int HRW_UMP_RECORD = static_cast<int>(sizeof(snd_seq_ump_event));

// Copies from the client: under the lock where the host's copies cannot
// wait, otherwise with the lock released and the writer_busy bit set.
int
hrw_copy_in(hrw_client *c, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx)
{
	if (cuse_copy_is_local())
		return cuse_copy_in(src, dst, len);
	c->status |= HRW_WRITER_BUSY;
	hrw_unlock_quiet();
	int rc = cuse_copy_in(src, dst, len);
	hrw_lock();
	c->status &= ~HRW_WRITER_BUSY;
	return rc;
}

// Bytes of the buffer not yet yielded.
int
hrw_unread(const hrw_write_reader *r)
{
	return r->have - r->at + r->left;
}

// Makes the window hold at least `need` unread bytes (no more than are
// left): what it holds moves to its start, and the copy adds as much as
// it has room for where copies are local, just what is missing elsewhere.
int
hrw_fill(hrw_write_reader *r, int need) HRW_REQUIRES(hrw_mtx)
{
	const int held = r->have - r->at;
	if (held >= need)
		return 0;
	memmove(r->win, r->win + r->at, static_cast<size_t>(held));
	r->at = 0;
	r->have = held;
	int more = cuse_copy_is_local() ? HRW_WRITE_AHEAD - held : need - held;
	if (more > r->left)
		more = r->left;
	if (int rc = hrw_copy_in(r->c, r->pos, r->win + held, more); rc != 0)
		return rc;
	r->pos += more;
	r->left -= more;
	r->have += more;
	return 0;
}

// Takes `len` data bytes: what the window holds of them, then the rest
// straight from the buffer; into the reader's data, or passed over when
// `keep` is false.
int
hrw_take_data(hrw_write_reader *r, uint32_t len, bool keep) HRW_REQUIRES(hrw_mtx)
{
	const uint32_t held = static_cast<uint32_t>(r->have - r->at);
	const uint32_t first = len < held ? len : held;
	if (keep)
		memcpy(r->data, r->win + r->at, first);
	r->at += static_cast<int>(first);
	const int rest = static_cast<int>(len - first);
	if (rest == 0)
		return 0;
	if (keep)
		if (int rc = hrw_copy_in(r->c, r->pos, r->data + first, rest); rc != 0)
			return rc;
	r->pos += rest;
	r->left -= rest;
	return 0;
}

}  // namespace

void
hrw_write_reader_init(hrw_write_reader *r, hrw_client *c, const void *buf, int len)
{
	r->c = c;
	r->pos = static_cast<const uint8_t *>(buf);
	r->left = len;
	r->at = 0;
	r->have = 0;
}

int
hrw_write_refill(hrw_write_reader *r)
{
	if (hrw_unread(r) < HRW_RECORD)
		return 0;
	const int rc = hrw_fill(r, HRW_RECORD);
	return rc != 0 ? rc : 1;
}

int
hrw_written_rest(hrw_write_reader *r, snd_seq_event *ev, hrw_written *w)
{
	if (hrw_is_ump(ev)) {
		if (hrw_unread(r) < HRW_UMP_RECORD)
			return CUSE_ERR_INVALID;
		if (int rc = hrw_fill(r, HRW_UMP_RECORD); rc != 0)
			return rc;
		memcpy(&w->ump3, r->win + r->at + HRW_RECORD, sizeof(w->ump3));
		r->at += HRW_UMP_RECORD;
		ev->flags &= ~SNDRV_SEQ_EVENT_LENGTH_MASK;  // a packet is its own length
		w->size = HRW_UMP_RECORD;
		return 1;
	}
	r->at += HRW_RECORD;
	const uint32_t len = hrw_ext_len(ev);
	if (len > static_cast<uint32_t>(hrw_unread(r)))
		return CUSE_ERR_INVALID;
	w->data_whole = len <= HRW_MAX_EXT_LEN;
	if (int rc = hrw_take_data(r, len, w->data_whole); rc != 0)
		return rc;
	hrw_set_ext(ev, w->data_whole ? r->data : nullptr, len);
	w->size = HRW_RECORD + static_cast<int>(len);
	return 1;
}

bool
hrw_travels_variable(uint8_t type)
{
	return type == SNDRV_SEQ_EVENT_SYSEX || (type >= SNDRV_SEQ_EVENT_USR_VAR0 && type <= SNDRV_SEQ_EVENT_USR_VAR4);
}
