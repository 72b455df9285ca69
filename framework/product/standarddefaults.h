#pragma once

// The process's standard preferences: the Defaults of the domain named by
// the main bundle's identifier, or "com.quenmoor.Korvane" for a program
// outside a bundle. Made on first use; tests may hand in their own.
//
// Threads: any thread; Defaults itself is thread-safe.

#include "platform/defaults.h"

#include <memory>

namespace kr {

std::shared_ptr<Defaults> standardUserDefaults();
// Replaces the standard preferences; none makes the next use open the
// default domain again.
void setStandardUserDefaults(std::shared_ptr<Defaults> defaults);

} // namespace kr
