#pragma once

// The text recipe: one statement a line, words separated by blanks, "..."
// quoting (with \" and \\), "#" starting a comment. Sizes take K, M, G, T
// suffixes (powers of 1024).
//
//   volume size=64M block-size=4096 name="Test" [hfsx] [case-sensitive]
//          [journal] [journal-size=1M] [journal-order=little|big]
//          [journal-needs-init]
//          [wrapper] [uuid=<16 hex digits>]
//          [date=<unix seconds>] [catalog-node-size=N] [extents-node-size=N]
//          [attributes-node-size=N] [catalog-size=S] [extents-size=S]
//          [attributes-size=S]
//   folder PATH
//   file PATH [data=C] [rsrc=C] [data-extents=S+N,...] [rsrc-extents=...]
//        [pieces=K] [rsrc-pieces=K] [interleave=G] [type=XXXX] [creator=XXXX]
//        [hot=TEMPERATURE]
//   symlink PATH TARGET
//   xattr PATH NAME C
//   generate FOLDER count=N size=S [pieces=K] [seed=N] [interleave]
//   hotfiles
//   bootcache PATH [batch=N]
//   bootcache-order little|big
//   corrupt KIND ARGS...
//
// Content C: seed:N:SIZE, zero:SIZE, text:STRING, hex:DIGITS.

#include "platform/error.h"
#include "platform/hfsbuild/volumespec.h"

#include <string>
#include <string_view>

namespace kr::hfsbuild {

// Parses a recipe into a spec; errors name the line.
Result<VolumeSpec> parseRecipe(std::string_view text);

// "64M" -> 67108864. Plain numbers are bytes.
Result<uint64_t> parseSize(std::string_view text);

} // namespace kr::hfsbuild
