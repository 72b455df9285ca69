#pragma once

// Facts about the machine the program runs on: memory, processor counts and
// frequency, model name, power sources and whether the system was started
// in its single-user (minimal) form. Read from /proc and /sys below a root
// folder, so a test can hand in a tree of its own ("" is the real machine).
//
// Every answer is none when the machine does not tell; the application
// object turns that into its documented defaults. Nothing is cached here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// One entry of /sys/class/power_supply.
struct PowerSupply
{
    std::string name;
    std::string type;    // "Battery", "Mains", "USB", ...
    std::string status;  // batteries: "Charging", "Discharging", "Full", ...
    bool online = false; // mains and USB supplies: connected
};

class MachineFacts
{
public:
    explicit MachineFacts(std::string root = {});

    // MemTotal of /proc/meminfo, in bytes.
    std::optional<uint64_t> physicalMemory() const;
    // Logical processors the machine has (online or not), as nproc --all.
    std::optional<unsigned> logicalCPUCount() const;
    // Logical processors online now.
    std::optional<unsigned> activeCPUCount() const;
    // Distinct cores: (package, die, core) triples of the processors'
    // topology.
    std::optional<unsigned> physicalCPUCount() const;
    // The nominal processor frequency in hertz.
    std::optional<uint64_t> cpuFrequency() const;
    // The DMI product name; none without DMI data.
    std::optional<std::string> modelName() const;
    // Whether the kernel command line asks for the single-user (rescue or
    // emergency) system.
    std::optional<bool> singleUser() const;

    std::vector<PowerSupply> powerSupplies() const;
    bool hasBattery() const;
    // A battery is present and discharging.
    bool onBatteryPower() const;

    // The folder that the kernel's power-supply entries live in.
    std::string powerSupplyFolder() const;

private:
    std::string path(const char *absolute) const;
    std::string m_root;
};

// "<sysname> <release>" of the running kernel ("Linux 6.1.0-18-amd64"): the
// system's name in banners and descriptions.
std::string operatingSystemText();
// "Intel 64-bit" on x86_64, else the machine name uname reports.
std::string architectureText();

} // namespace kr
