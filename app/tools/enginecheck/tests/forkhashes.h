#pragma once

// Every fork's content hash on an HFS Plus volume, for the end-to-end
// checks that compare a volume's files before and after a tool ran on it.

#include "platform/hfsbuild/manifest.h"
#include "platform/hfsbuild/verifier.h"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kr::tools::test {

// Path (a resource fork with "/rsrc" added) to the SHA-256 of its bytes,
// read through the builder's verifier, so files may have moved. A volume
// that cannot be opened is a test failure and gives an empty map.
inline std::map<std::string, std::string> forkHashes(const std::string &device)
{
    std::map<std::string, std::string> out;
    auto v = hfsbuild::Verifier::open(device);
    if (!v.ok()) {
        ADD_FAILURE() << v.error().describe();
        return out;
    }
    v->verify();
    for (const auto &e : v->entries()) {
        if (e.folder)
            continue;
        for (uint8_t fork : {uint8_t(0x00), uint8_t(0xFF)})
            if (auto bytes = v->readFork(e, fork); bytes.ok())
                out[e.path + (fork ? "/rsrc" : "")]
                    = hfsbuild::sha256Hex(bytes->data(), bytes->size());
    }
    return out;
}

} // namespace kr::tools::test
