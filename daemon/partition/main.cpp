// krpart: prints and changes partition tables through the partition
// library, for tests and the shell.
//
//   krpart [--sector-size N] detect PATH
//   krpart [--sector-size N] list [--free] PATH
//   krpart [--sector-size N] add PATH TYPE START SIZE [NAME] [--bootable]
//   krpart [--sector-size N] delete PATH NUMBER
//   krpart [--sector-size N] init PATH
//   krpart [--sector-size N] create-gpt PATH | create-apm PATH
//   krpart [--sector-size N] dump PATH
//
// START and SIZE are in 512-byte units. --sector-size gives the sector size
// of an image file (default 512).

#include "partition/apm.h"
#include "partition/gpt.h"
#include "partition/ptlog.h"
#include "partition/pttable.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::partition;

namespace {

// Exit status 2 marks a wrong command line; fail() gives 1 for an operation that went wrong.
int usage()
{
    std::cerr << "usage: krpart [--sector-size N] detect|list [--free]|add|delete|init|"
                 "create-gpt|create-apm|dump PATH ...\n";
    return 2;
}

int fail(const Error &e)
{
    std::cerr << "krpart: " << e.describe() << "\n";
    return 1;
}

bool parseInt(const std::string &s, int64_t &out)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x800" is 2048 and "010" is 8, not 10.
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // Text after the number and values out of range (errno) are refused. The empty string needs
    // its own test because strtoll stops at its terminator without reporting an error. `out` is
    // left alone on failure.
    if (s.empty() || *end || errno)
        return false;
    out = v;
    return true;
}

void printRows(const std::vector<pt_entry> &rows)
{
    for (const auto &r : rows) {
        // One line for each row, with tabs between the fields. The GPT name stands in when the
        // plain name is empty, and "-" keeps the GUID column filled when there is none.
        std::cout << r.number << "\t" << r.start << "\t" << r.size << "\t" << r.type << "\t"
                  << (r.name.empty() ? r.gptNameUtf8() : r.name) << "\t"
                  << (r.uniqueGuid.isNull() ? "-" : r.uniqueGuid.toString()) << "\t" << r.flags
                  << "\n";
    }
}

} // namespace

// Sorts the options from the positional words, then runs one command. detect, create-gpt,
// create-apm and dump finish on their own paths; list, add, delete and init share an opened table,
// a status and the close at the end.
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    uint32_t sectorSize = 512;
    bool includeFree = false, bootable = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        // Options may stand anywhere on the line. A --sector-size with no value after it, like any
        // unknown option, falls through to the positional words.
        if (args[i] == "--sector-size" && i + 1 < args.size()) {
            int64_t v = 0;
            // The range is checked on the 64-bit value, before it is narrowed to uint32_t.
            if (!parseInt(args[++i], v) || v < 512 || v > 65536)
                return usage();
            sectorSize = uint32_t(v);
        } else if (args[i] == "--free") {
            includeFree = true;
        } else if (args[i] == "--bootable") {
            bootable = true;
        } else if (args[i] == "--debug") {
            setPtDebugLevel(1);
        } else {
            pos.push_back(args[i]);
        }
    }
    // Every command needs at least its name and a path, which also makes pos[0] and pos[1] valid
    // below.
    if (pos.size() < 2)
        return usage();
    // Log lines go to stderr so that stdout carries only results a script can read.
    setPtLogSink([](const std::string &line) { std::cerr << line << "\n"; });
    const std::string &cmd = pos[0], &path = pos[1];

    try {
        if (cmd == "detect") {
            const TableType t = pt_detect_type_at(path, sectorSize);
            std::cout << int(t) << " " << tableTypeName(t) << "\n";
            return 0;
        }
        // These work on the device directly and do not go through pt_open_table, so no existing
        // table has to be opened first.
        if (cmd == "create-gpt" || cmd == "create-apm") {
            auto dev = openBlockDevice(path, OpenMode::ReadWrite, DeviceAccess(), sectorSize);
            if (!dev)
                return fail(dev.error());
            if (cmd == "create-gpt") {
                auto disk = GptDisk::create(**dev, 128);
                return disk ? 0 : fail(disk.error());
            }
            auto map = ApmMap::init(**dev, nullptr);
            if (!map)
                return fail(map.error());
            // The APM map is written by this separate call, while the GPT branch has no further
            // step after create.
            auto st = map->write();
            return st ? 0 : fail(st.error());
        }
        if (cmd == "dump") {
            auto dev = openBlockDevice(path, OpenMode::ReadOnly, DeviceAccess(), sectorSize);
            if (!dev)
                return fail(dev.error());
            auto disk = GptDisk::open(**dev, OpenMode::ReadOnly);
            if (!disk)
                return fail(disk.error());
            // Problems with either GPT copy are printed ahead of the map and do not change the
            // exit status: once the disk opens, dump returns 0.
            const auto &rep = disk->report();
            if (!rep.primaryValid)
                std::cout << "primary GPT: " << rep.primaryProblem << "\n";
            if (!rep.backupValid)
                std::cout << "backup GPT: " << rep.backupProblem << "\n";
            std::cout << disk->mapDump();
            return 0;
        }
        // An unknown command is turned away here, before the path is opened; only the three
        // changing commands open it for writing.
        const bool writes = cmd == "add" || cmd == "delete" || cmd == "init";
        if (!writes && cmd != "list")
            return usage();
        auto table = pt_open_table(path,
                                   TableType::None,
                                   writes ? OpenMode::ReadWrite : OpenMode::ReadOnly,
                                   DeviceAccess(),
                                   sectorSize);
        if (!table)
            return fail(table.error());
        pt_table &t = **table;
        Status st;
        if (cmd == "list") {
            auto rows = includeFree ? pt_read_entries(t) : pt_save_entries(t);
            if (!rows)
                return fail(rows.error());
            printRows(*rows);
        } else if (cmd == "add") {
            int64_t start = 0, size = 0;
            if (pos.size() < 5 || !parseInt(pos[3], start) || !parseInt(pos[4], size))
                return usage();
            // The library takes the name before the type, the command line the reverse: in "add
            // PATH TYPE 2048 4096 data", pos[2] is the type and pos[5] the name.
            auto n
                = pt_add_partition(t, pos.size() > 5 ? pos[5] : "", pos[2], start, size, bootable);
            if (!n)
                return fail(n.error());
            st = pt_write_table(t);
            // The new partition's number is printed only once the table has been written.
            if (st)
                std::cout << *n << "\n";
        } else if (cmd == "delete") {
            int64_t n = 0;
            if (pos.size() < 3 || !parseInt(pos[2], n))
                return usage();
            st = pt_delete_partition(t, n);
            // The table is written only if the deletion succeeded; otherwise the first error is
            // kept for the report below.
            if (st)
                st = pt_write_table(t);
        } else if (cmd == "init") {
            st = pt_init_table(t);
            if (st)
                st = pt_write_table(t);
        }
        if (!st)
            return fail(st.error());
        // Closing can fail too, and then the exit status is 1 even if add has already printed its
        // number. `t` refers to the table moved away here, so it must not be used afterwards.
        if (auto closed = pt_close_table(std::move(*table)); !closed)
            return fail(closed.error());
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "krpart: " << e.what() << "\n";
        return 1;
    }
}
