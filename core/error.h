// The sequencer's own answers below the request layer: none, or why a
// change was refused.  The request layer turns them into the host's codes
// in one place (hrw_host_code, frontend/error.h).
#pragma once

enum class hrw_err {
	none,
	invalid,     // the request is malformed or not allowed to the caller
	busy,        // the exclusive rule, or the pair is linked already
	no_memory,   // no room: memory, a full side, a client's share of a side
	permission,  // never allowed, whoever asks
	no_device,   // no such client, port or subscription
};
