#pragma once

// Folding used by the case- and diacritic-insensitive comparisons: a code
// point maps to its lower-case base letters without accents.

#include <cstddef>

namespace kr::unicode {

// Writes the folded form of `cp` (one or two code points) to `out` and
// answers how many; answers 0 for a combining mark, which comparisons skip.
size_t fold(char32_t cp, char32_t out[2]);

} // namespace kr::unicode
