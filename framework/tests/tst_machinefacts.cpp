// Machine facts against the system's own tools, and against folder trees
// made in the test (a machine without DMI data, with a battery, ...).

#include "framework/machinefacts.h"
#include "platform/fileio.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kr;

namespace {

// The checks read machine facts in two ways: from a MachineFacts object in this process, and from
// the test program run as a child that prints its facts. put() writes single files below a
// temporary root, and that root goes both to the MachineFacts constructor and, as KR_FACTS_ROOT,
// to the child, so both describe the same made-up machine. With an empty root the variable is not
// passed and the child's answers are compared with the real machine. appFacts() keeps the values
// as text, so numbers are compared there as strings.
void put(const test::TempDir &root, const std::string &relative, const std::string &text)
{
    const std::string path = root.path() + relative;
    // The relative path starts with a slash and is simply appended to the root; cutting at the
    // last slash leaves the folder, so "/proc/meminfo" creates "/proc" under the root. A failed
    // assertion returns from this helper only, and the calling test runs on.
    ASSERT_TRUE(makeDirectories(path.substr(0, path.rfind('/'))));
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next read. Opening truncates, so a second call for the same path replaces the content.
    std::ofstream(path) << text;
}

// Starts the test program in its facts mode and reads "name value" lines.
std::map<std::string, std::string> appFacts(const std::string &root)
{
    SpawnOptions options;
    options.argv = {KR_FRAMEWORK_APP};
    std::vector<std::string> env = {"KR_APP_MODE=facts"};
    if (!root.empty())
        env.push_back("KR_FACTS_ROOT=" + root);
    options.environment = env;
    auto run = captureOutput(options);
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failed start the text
    // below is empty, the map stays empty, and the callers' lookups give empty strings.
    EXPECT_TRUE(run && run->status.success());
    std::map<std::string, std::string> facts;
    std::stringstream in(run ? run->out : "");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space splits, because values such as the machine line contain spaces
        // themselves.
        auto space = line.find(' ');
        if (space != std::string::npos)
            facts[line.substr(0, space)] = line.substr(space + 1);
    }
    return facts;
}

TEST(MachineFacts, AgreeWithTheSystemTools)
{
    KR_TEST_SKIP_WITH(test::whyNoProgram("lscpu"));
    MachineFacts facts;

    auto nproc = test::runCommand("nproc --all");
    ASSERT_TRUE(nproc.ok());
    ASSERT_TRUE(facts.logicalCPUCount());
    EXPECT_EQ(*facts.logicalCPUCount(), std::stoul(nproc.out));

    auto lscpu = test::runCommand("lscpu -p=CORE,SOCKET");
    ASSERT_TRUE(lscpu.ok());
    // lscpu prints one line per logical CPU after its '#' header. Two threads of one core print
    // the same pair, for example "0,0" twice, so the set's size is the number of cores.
    std::set<std::string> pairs;
    std::stringstream in(lscpu.out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#')
            pairs.insert(line);
    }
    ASSERT_TRUE(facts.physicalCPUCount());
    EXPECT_EQ(*facts.physicalCPUCount(), pairs.size());

    auto mem = test::runCommand("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
    ASSERT_TRUE(mem.ok());
    ASSERT_TRUE(facts.physicalMemory());
    // The kernel's "kB" here means units of 1024 bytes.
    EXPECT_EQ(*facts.physicalMemory(), std::stoull(mem.out) * 1024);

    // The application object answers the same.
    auto app = appFacts({});
    // Going through a number drops the newline that ends the tool's output.
    EXPECT_EQ(app["logical"], std::to_string(std::stoul(nproc.out)));
    EXPECT_EQ(app["physical"], std::to_string(pairs.size()));
    EXPECT_EQ(app["memory"], std::to_string(std::stoull(mem.out) * 1024));
}

TEST(MachineFacts, MachineWithoutDataGivesTheDefaults)
{
    test::TempDir empty;
    MachineFacts facts(empty.path());
    EXPECT_FALSE(facts.physicalMemory());
    EXPECT_FALSE(facts.logicalCPUCount());
    EXPECT_FALSE(facts.physicalCPUCount());
    EXPECT_FALSE(facts.modelName());
    EXPECT_FALSE(facts.cpuFrequency());
    EXPECT_FALSE(facts.singleUser());
    EXPECT_FALSE(facts.hasBattery());

    auto app = appFacts(empty.path());
    // The object above reports missing facts as absent, while the application puts defaults in
    // their place: 536870912 bytes is 512 * 1024 * 1024, the 512 MiB of the machine line.
    EXPECT_EQ(app["memory"], "536870912");
    EXPECT_EQ(app["physical"], "1");
    EXPECT_EQ(app["logical"], "1");
    EXPECT_EQ(app["active"], "1");
    EXPECT_EQ(app["model"], "<none>");
    EXPECT_EQ(app["minimal"], "0");
    // An unknown frequency shows 0 in the machine line.
    EXPECT_EQ(app["line"], "**** (null): 1 CPUs @ 0 Mhz, 512 MiB RAM ****");
}

TEST(MachineFacts, MadeUpMachine)
{
    test::TempDir root;
    // Two packages of two cores with two threads each; cpu7 is offline and
    // tells no topology.
    int cpu = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread, ++cpu) {
                const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
                // The number is package * 4 + core * 2 + thread, so cpu7 is the second thread of
                // the last core. Its sibling cpu6 still names that core, which keeps the physical
                // count at 4.
                if (cpu == 7) {
                    put(root, dir + "/online", "0\n");
                    continue;
                }
                // Core ids start again at 0 in each package, so only the pair of package and core
                // tells cores apart; the ids alone would give 2 instead of 4.
                put(root, dir + "/topology/core_id", std::to_string(core) + "\n");
                put(root, dir + "/topology/physical_package_id", std::to_string(package) + "\n");
            }
    put(root, "/sys/devices/system/cpu/online", "0-6\n");
    // The file holds kHz: 3400000 becomes 3400000000 Hz, or 3400 Mhz in the machine line.
    put(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
    put(root, "/proc/meminfo", "MemTotal:       16384000 kB\nMemFree: 1 kB\n");
    put(root, "/sys/class/dmi/id/product_name", "Made-Up Machine 9000\n");
    put(root, "/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro single\n");
    put(root, "/sys/class/power_supply/AC/type", "Mains\n");
    put(root, "/sys/class/power_supply/AC/online", "0\n");
    put(root, "/sys/class/power_supply/BAT0/type", "Battery\n");
    put(root, "/sys/class/power_supply/BAT0/status", "Discharging\n");

    MachineFacts facts(root.path());
    EXPECT_EQ(facts.logicalCPUCount(), 8u);
    EXPECT_EQ(facts.activeCPUCount(), 7u);
    EXPECT_EQ(facts.physicalCPUCount(), 4u);
    // This is exactly 15.625 GiB, which the machine line shows as 15.62.
    EXPECT_EQ(facts.physicalMemory(), 16384000ull * 1024);
    EXPECT_EQ(facts.cpuFrequency(), 3400000000ull);
    EXPECT_EQ(facts.modelName(), "Made-Up Machine 9000");
    EXPECT_EQ(facts.singleUser(), true);
    EXPECT_TRUE(facts.hasBattery());
    EXPECT_TRUE(facts.onBatteryPower());

    // The child has to run before the files are rewritten below, while the tree still has the word
    // "single" and a discharging battery.
    auto app = appFacts(root.path());
    EXPECT_EQ(app["minimal"], "1");
    EXPECT_EQ(app["battery"], "1");
    EXPECT_EQ(app["onbattery"], "1");
    // A frequency above 4.29 GHz would not fit 32 bits; this one shows whole.
    EXPECT_EQ(app["line"], "**** Made-Up Machine 9000: 4 (8) CPUs @ 3400 Mhz, 15.62 GiB RAM ****");

    // The same object is asked again, so these facts must be read afresh on each call. The mains
    // supply stays offline; only the battery's status changes the answer.
    put(root, "/sys/class/power_supply/BAT0/status", "Charging\n");
    put(root, "/proc/cmdline", "root=/dev/sda1 ro quiet\n");
    EXPECT_FALSE(facts.onBatteryPower());
    EXPECT_EQ(facts.singleUser(), false);
    // Without cpufreq, /proc/cpuinfo's figure.
    ::unlink((root.path() + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq").c_str());
    // 4700.125 MHz is 4700125000 Hz: the fraction counts, and the result is above the 32-bit limit
    // of 4294967295.
    put(root, "/proc/cpuinfo", "processor : 0\ncpu MHz\t\t: 4700.125\n");
    EXPECT_EQ(facts.cpuFrequency(), 4700125000ull);
}

} // namespace
