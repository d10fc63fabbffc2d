// The host's code for each of the sequencer's own answers (core/error.h):
// the one place where they meet.
#pragma once

#include "core/error.h"
#include "host/cuse.h"

constexpr int
hrw_host_code(hrw_err e)
{
	switch (e) {
	case hrw_err::none:
		return 0;
	case hrw_err::invalid:
		return CUSE_ERR_INVALID;
	case hrw_err::busy:
		return CUSE_ERR_BUSY;
	case hrw_err::no_memory:
		return CUSE_ERR_NO_MEMORY;
	case hrw_err::permission:
		return CUSE_ERR_PERMISSION;
	case hrw_err::no_device:
		return CUSE_ERR_NO_DEVICE;
	}
	return CUSE_ERR_OTHER;
}
