#pragma once

// The binary property-list form ("bplist00"), read and written by our own
// code: libplist's writer slows down sharply on large trees and its reader
// rounds dates to microseconds. The XML form stays on libplist.

#include "platform/error.h"
#include "platform/value.h"

#include <string>
#include <string_view>

namespace kr::detail {

// Reads a binary property list that validateBinaryPlist() has accepted.
Result<Value> readBinaryPlist(std::string_view bytes);

// Writes `value` as a binary property list. Strings (and keys) are shared
// when equal; containers are written once per occurrence.
Result<std::string> writeBinaryPlist(const Value &value);

} // namespace kr::detail
