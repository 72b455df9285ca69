/*
 * Answers questions about memory, processors and power by parsing the small text files the kernel
 * publishes under /proc and /sys. File names go through path(), which puts the root in front, and
 * the helpers at the top turn a file into trimmed text, a number, a sorted folder listing or a
 * processor count. The public methods combine these, and some turn to a second source when the
 * first gives nothing. Files are read again on each call, so two calls can give different answers
 * as processors or power supplies come and go.
 */
#include "framework/machinefacts.h"
#include "platform/fileio.h"
#include "platform/strings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>

#include <dirent.h>

namespace kr {

namespace {

std::optional<std::string> readTrimmed(const std::string &path)
{
    auto text = readFileText(path);
    if (!text)
        return std::nullopt;
    return stringByTrimmingWhitespace(*text);
}

std::optional<uint64_t> readNumber(const std::string &path)
{
    // The trimming matters: sysfs values end in a newline, which the end-of-text check below would
    // otherwise reject as trailing garbage.
    auto text = readTrimmed(path);
    if (!text || text->empty())
        return std::nullopt;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look like a failure.
    errno = 0;
    unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || *end != '\0')
        return std::nullopt;
    return v;
}

std::vector<std::string> listFolder(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir gives names in no particular order; sorting keeps the order of powerSupplies() the
    // same from call to call.
    std::sort(names.begin(), names.end());
    return names;
}

// "cpu" followed by digits only.
bool isCpuEntry(const std::string &name)
{
    // The processor folder also holds entries such as cpufreq and cpuidle, which the digit test
    // rejects. The length test rejects a bare "cpu", where the digit search would find nothing
    // wrong.
    return name.size() > 3 && name.compare(0, 3, "cpu") == 0
           && name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// Counts the processors of a kernel range list such as "0-3,8,10-11".
std::optional<unsigned> countRangeList(const std::string &list)
{
    if (list.empty())
        return std::nullopt;
    unsigned count = 0;
    std::stringstream in(list);
    std::string part;
    // Ranges include both ends, so "0-3,8,10-11" adds 4, 1 and 2 and gives 7. A part that does not
    // start with a number voids the whole answer instead of giving a partial count.
    while (std::getline(in, part, ',')) {
        unsigned a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%u-%u", &a, &b) == 2 && b >= a)
            count += b - a + 1;
        else if (std::sscanf(part.c_str(), "%u", &a) == 1)
            count += 1;
        else
            return std::nullopt;
    }
    return count;
}

} // namespace

MachineFacts::MachineFacts(std::string root)
    : m_root(std::move(root))
{}

std::string MachineFacts::path(const char *absolute) const
{
    // Joined without a separator, so the argument must begin with a slash and the root should not
    // end in one.
    return m_root + absolute;
}

std::optional<uint64_t> MachineFacts::physicalMemory() const
{
    auto text = readFileText(path("/proc/meminfo"));
    if (!text)
        return std::nullopt;
    std::stringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        // The blank in the format matches any run of spaces, so the padded column parses. The
        // value is in units of 1024 bytes: 16384 becomes 16777216.
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1 && kib > 0)
            return uint64_t(kib) * 1024;
    }
    return std::nullopt;
}

std::optional<unsigned> MachineFacts::logicalCPUCount() const
{
    unsigned count = 0;
    for (const auto &name : listFolder(path("/sys/devices/system/cpu")))
        count += isCpuEntry(name) ? 1 : 0;
    if (count > 0)
        return count;
    // Without sysfs: the processor entries of /proc/cpuinfo.
    auto text = readFileText(path("/proc/cpuinfo"));
    // The count is still zero here, so the loop below can go on using it.
    if (!text)
        return std::nullopt;
    std::stringstream in(*text);
    std::string line;
    while (std::getline(in, line))
        count += line.compare(0, 9, "processor") == 0 ? 1 : 0;
    return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
}

std::optional<unsigned> MachineFacts::activeCPUCount() const
{
    auto online = readTrimmed(path("/sys/devices/system/cpu/online"));
    if (online) {
        if (auto n = countRangeList(*online))
            return n;
    }
    // Reached when the online list is missing or does not parse; the answer is then the count of
    // processors present, online or not.
    return logicalCPUCount();
}

std::optional<unsigned> MachineFacts::physicalCPUCount() const
{
    const std::string cpuFolder = path("/sys/devices/system/cpu");
    // Core numbers can repeat in another package or die, so the whole triple identifies a core.
    // Two hardware threads of one core give the same triple and the set keeps it once: 8
    // processors with two threads per core give 4.
    std::set<std::tuple<uint64_t, uint64_t, uint64_t>> cores;
    for (const auto &name : listFolder(cpuFolder)) {
        if (!isCpuEntry(name))
            continue;
        const std::string topology = cpuFolder + "/" + name + "/topology/";
        auto core = readNumber(topology + "core_id");
        auto package = readNumber(topology + "physical_package_id");
        if (!core || !package)
            continue; // offline processors tell nothing
        // Where the kernel gives no die number, the processors of a package count as one die.
        auto die = readNumber(topology + "die_id").value_or(0);
        cores.emplace(*package, die, *core);
    }
    if (cores.empty())
        return std::nullopt;
    return unsigned(cores.size());
}

std::optional<uint64_t> MachineFacts::cpuFrequency() const
{
    // cpufreq reports kilohertz, so 3600000 becomes 3600000000 hertz.
    if (auto khz = readNumber(path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")))
        return *khz * 1000;
    auto text = readFileText(path("/proc/cpuinfo"));
    if (!text)
        return std::nullopt;
    std::stringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        double mhz = 0;
        if (line.compare(0, 7, "cpu MHz") == 0) {
            auto colon = line.find(':');
            // The first usable line decides. "cpu MHz : 2400.000" gives 2400000000; adding 0.5
            // rounds to the nearest hertz where the cast alone would cut off.
            if (colon != std::string::npos
                && std::sscanf(line.c_str() + colon + 1, "%lf", &mhz) == 1 && mhz > 0)
                return uint64_t(mhz * 1e6 + 0.5);
        }
    }
    return std::nullopt;
}

std::optional<std::string> MachineFacts::modelName() const
{
    auto name = readTrimmed(path("/sys/class/dmi/id/product_name"));
    if (!name || name->empty())
        return std::nullopt;
    return name;
}

std::optional<bool> MachineFacts::singleUser() const
{
    auto text = readFileText(path("/proc/cmdline"));
    if (!text)
        return std::nullopt;
    std::stringstream in(*text);
    std::string word;
    while (in >> word) {
        // Whole words are compared, so an option that merely contains "single" does not count. An
        // unreadable command line gives none, a readable one without these words gives false.
        if (word == "single" || word == "S" || word == "s" || word == "1" || word == "emergency"
            || word == "systemd.unit=rescue.target" || word == "systemd.unit=emergency.target")
            return true;
    }
    return false;
}

std::string MachineFacts::powerSupplyFolder() const
{
    return path("/sys/class/power_supply");
}

std::vector<PowerSupply> MachineFacts::powerSupplies() const
{
    std::vector<PowerSupply> supplies;
    const std::string folder = powerSupplyFolder();
    for (const auto &name : listFolder(folder)) {
        PowerSupply supply;
        supply.name = name;
        supply.type = readTrimmed(folder + "/" + name + "/type").value_or("");
        // A supply that lacks one of these files stays in the list, with an empty text or as not
        // online.
        supply.status = readTrimmed(folder + "/" + name + "/status").value_or("");
        supply.online = readNumber(folder + "/" + name + "/online").value_or(0) != 0;
        supplies.push_back(std::move(supply));
    }
    return supplies;
}

bool MachineFacts::hasBattery() const
{
    for (const auto &supply : powerSupplies()) {
        if (supply.type == "Battery")
            return true;
    }
    return false;
}

bool MachineFacts::onBatteryPower() const
{
    for (const auto &supply : powerSupplies()) {
        // One discharging battery is enough, even if another supply is online.
        if (supply.type == "Battery" && supply.status == "Discharging")
            return true;
    }
    return false;
}

} // namespace kr
