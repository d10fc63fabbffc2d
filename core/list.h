// Intrusive doubly linked tail queues, the one list shape of the daemon.
//
// A head holds the first element and the address of the last element's next
// link (its own `first` when the list is empty), so appending takes constant
// time.  An element holds one hrw_tq_link per list it can stand on: the next
// element and the address of the previous element's next link (or of the
// head's `first`).  Every operation names the link it works through as a
// template argument, e.g. hrw_tq_insert_tail<&hrw_port::link>(head, port).
//
// Nothing here allocates or locks; callers hold hrw_mtx where it matters.
#pragma once

#include <cstddef>

#include "core/check.h"

template <typename T>
struct hrw_tq_link {
	T *next;
	T **prev;
};

template <typename T>
struct hrw_tq_head {
	T *first;
	T **last;
};

namespace hrw_tq_detail {

// The element whose link `L` has its next field at `nextp`.
template <auto L, typename T>
T *
from_next(T **nextp)
{
	// Member pointers carry no offset we can read portably, so measure it
	// once on a scratch object.
	alignas(T) static unsigned char scratch[sizeof(T)];
	T *probe = reinterpret_cast<T *>(scratch);
	const std::ptrdiff_t off = reinterpret_cast<unsigned char *>(&(probe->*L).next) - scratch;
	return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(nextp) - off);
}

}  // namespace hrw_tq_detail

template <typename T>
inline void
hrw_tq_init(hrw_tq_head<T> &h)
{
	h.first = nullptr;
	h.last = &h.first;
}

template <typename T>
inline bool
hrw_tq_empty(const hrw_tq_head<T> &h)
{
	return h.first == nullptr;
}

template <auto L, typename T>
inline T *
hrw_tq_next(T *e)
{
	return (e->*L).next;
}

template <auto L, typename T>
inline void
hrw_tq_insert_tail(hrw_tq_head<T> &h, T *e)
{
	(e->*L).next = nullptr;
	(e->*L).prev = h.last;
	*h.last = e;
	h.last = &(e->*L).next;
}

template <auto L, typename T>
inline void
hrw_tq_insert_head(hrw_tq_head<T> &h, T *e)
{
	(e->*L).next = h.first;
	if (h.first != nullptr)
		(h.first->*L).prev = &(e->*L).next;
	else
		h.last = &(e->*L).next;
	h.first = e;
	(e->*L).prev = &h.first;
}

// Inserts `e` right after `pos`, which is on the list.
template <auto L, typename T>
inline void
hrw_tq_insert_after(hrw_tq_head<T> &h, T *pos, T *e)
{
	(e->*L).next = (pos->*L).next;
	if ((e->*L).next != nullptr)
		((e->*L).next->*L).prev = &(e->*L).next;
	else
		h.last = &(e->*L).next;
	(pos->*L).next = e;
	(e->*L).prev = &(pos->*L).next;
}

// True when `e` stands on the list; a walk, for checks only.
template <auto L, typename T>
inline bool
hrw_tq_contains(const hrw_tq_head<T> &h, const T *e)
{
	for (T *it = h.first; it != nullptr; it = (it->*L).next)
		if (it == e)
			return true;
	return false;
}

// Takes `e` off the list.  The checks cost nothing per element: `e` is
// linked (its previous link points at it) and, when it is the last, on
// this list (the head's tail is its link).  A walk to prove membership
// would make every removal from a long list, and so emptying one,
// quadratic.
template <auto L, typename T>
inline void
hrw_tq_remove(hrw_tq_head<T> &h, T *e)
{
	HRW_ASSERT((e->*L).prev != nullptr && *(e->*L).prev == e);
	HRW_ASSERT((e->*L).next != nullptr || h.last == &(e->*L).next);
	if ((e->*L).next != nullptr)
		((e->*L).next->*L).prev = (e->*L).prev;
	else
		h.last = (e->*L).prev;
	*(e->*L).prev = (e->*L).next;
	(e->*L).next = nullptr;
	(e->*L).prev = nullptr;
}

template <auto L, typename T>
inline T *
hrw_tq_last(const hrw_tq_head<T> &h)
{
	if (h.last == &h.first)
		return nullptr;
	return hrw_tq_detail::from_next<L>(h.last);
}

template <auto L, typename T>
inline T *
hrw_tq_prev(const hrw_tq_head<T> &h, T *e)
{
	if ((e->*L).prev == &h.first)
		return nullptr;
	return hrw_tq_detail::from_next<L>((e->*L).prev);
}
