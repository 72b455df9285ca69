#pragma once

// Helpers shared by the services' tests.

#include <filesystem>
#include <fstream>
#include <string>

namespace kr::app::test {

// Writes `text` to `path`, making its folders.
inline void writeFile(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace kr::app::test
