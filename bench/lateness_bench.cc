// Lateness of queued events against their due time, through the real node.
