#pragma once

// Property-list codecs: the binary ("bplist00") and XML forms, read into and
// written from kr::Value. Decoding takes data from outside (files, peers):
// malformed, cyclic, over-deep or oversized input answers an Error and never
// crashes, hangs or allocates without bound.
//
// Errors are in the POSIX domain: EINVAL for malformed or unsupported input
// (including the UID, set and null objects, which Value cannot hold), ELOOP
// for a binary object graph with a cycle, E2BIG for input beyond the limits
// below. Encoding refuses a Null anywhere in the tree, nesting deeper than
// the limit and dates outside about +/-31,000 years.
//
// Thread rules: every function is reentrant.

#include "platform/error.h"
#include "platform/value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

// Containers nested deeper than this are refused both ways.
inline constexpr size_t kPlistMaxDepth = 512;
// Objects a binary plist may expand to once shared references are resolved
// (each reference to a shared container copies it).
inline constexpr uint64_t kPlistMaxObjects = uint64_t(1) << 22;
// Largest input the decoders take.
inline constexpr size_t kPlistMaxInput = size_t(1) << 30;

// Reads either form: binary when the data starts with "bplist00", XML
// otherwise.
Result<Value> decodePlist(std::string_view bytes);

Result<std::string> encodeBinaryPlist(const Value &value);
Result<std::string> encodeXmlPlist(const Value &value);

// Checks the structure of a binary property list without building it: the
// trailer, the offset table, every object reachable from the top (marker,
// length, references, strings, integer range), cycles, depth and expanded
// size. decodePlist runs it before parsing.
Status validateBinaryPlist(std::string_view bytes);

} // namespace kr
