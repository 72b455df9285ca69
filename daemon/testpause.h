#pragma once

// A pause the tests can put at a step of the daemon's work, so that they
// act while the step is held rather than hoping to be in time.

#include <string>

namespace kr {

// With the environment variable `variable` naming a folder that holds two
// FIFOs, writes `line` and a newline into "paused", then waits until a
// writer has opened and closed "resume". Does nothing when the variable is
// unset or a FIFO cannot be opened. Only whoever starts the daemon sets its
// environment.
void testPause(const char *variable, const std::string &line);

} // namespace kr
