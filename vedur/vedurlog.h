#pragma once

// The installer helper's log: through the application when one runs, else
// standard error.

namespace kr {

void vedurLogf(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace kr
