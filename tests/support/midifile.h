// Writes and reads small Standard MIDI Files for the integration tests.
#pragma once
