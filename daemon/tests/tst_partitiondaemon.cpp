// Partition tables, sectors and the background monitor through a running
// daemon, on loop devices made by the test.

#include "daemon/devicenames.h"
#include "daemon/sysenv.h"
#include "daemon/tests/daemonfixture.h"
#include "media/devicesource.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "platform/runloop.h"

#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// One partition as an outside tool lists it, in 512-byte units.
struct Row
{
    int64_t number = 0;
    int64_t start = 0;
    int64_t size = 0;
    std::string node;
    // The comparison covers the four fields, node included. Rows from a source that knows no
    // device paths therefore match only rows whose node is empty too, which is why the Apple map
    // comparison clears it first.
    bool operator==(const Row &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a mismatch as, say, "1:4096+16384
// /dev/loop0p1" instead of a dump of the bytes.
std::ostream &operator<<(std::ostream &out, const Row &r)
{
    return out << r.number << ":" << r.start << "+" << r.size << " " << r.node;
}

// sfdisk -J, converted to 512-byte units.
std::vector<Row> sfdiskRows(const std::string &dev)
{
    // sfdisk counts in the table's own sectors, so start and size are multiplied by
    // sectorsize/512: on a disk of 4096-byte sectors, sector 512 becomes 4096. A table without the
    // "sectorsize" key counts as 512. The partition number is read off the digits at the end of
    // the node path.
    auto r = runCommand("sfdisk -J " + shellQuote(dev)
                        + " | /usr/bin/python3 -c 'import json,sys,re\n"
                          "t=json.load(sys.stdin)[\"partitiontable\"]\n"
                          "f=t.get(\"sectorsize\",512)//512\n"
                          "for p in t.get(\"partitions\",[]):\n"
                          "  n=int(re.search(r\"(\\d+)$\",p[\"node\"]).group(1))\n"
                          "  print(n,p[\"start\"]*f,p[\"size\"]*f,p[\"node\"])'");
    // The ASSERT macros return without a value, so a helper that returns rows has to use EXPECT.
    // After a failure the caller still gets whatever could be parsed, often an empty list.
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::vector<Row> rows;
    std::istringstream in(r.out);
    for (Row row; in >> row.number >> row.start >> row.size >> row.node;)
        rows.push_back(row);
    return rows;
}

// parted -m in sectors, converted to 512-byte units; the map's own entry is
// left out, as the daemon leaves it out.
std::vector<Row> partedRows(const std::string &dev, uint32_t sectorSize)
{
    // The C locale keeps parted's words and number format fixed for the parser. With -m each
    // partition is one colon-separated line: number, start, end, size, file system, name, flags.
    // "unit s" gives whole sectors, where the default unit would round.
    auto r = runCommand("LC_ALL=C parted -m -s " + shellQuote(dev) + " unit s print");
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::vector<Row> rows;
    std::istringstream in(r.out);
    // The factor is 1 for 512-byte sectors and 8 for 4096-byte ones: a partition at 1 MiB starts
    // at sector 256 there, and 256 * 8 gives 2048.
    const int64_t factor = sectorSize / 512;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        // Splits at each colon and keeps empty fields. An entry without a known file system has
        // nothing in field 4, and dropping it would move the name out of field 5.
        for (size_t at = 0;;) {
            const size_t colon = line.find(':', at);
            f.push_back(line.substr(at, colon == std::string::npos ? colon : colon - at));
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        // parted's first lines, the unit line and the disk's own line, don't start with a digit
        // and fall out here. The size check comes first because f[5] is read afterwards. The cast
        // matters because std::isdigit is undefined for negative char values.
        if (f.size() < 6 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))
            || f[5] == "Apple")
            continue;
        // std::stol stops at the "s" that parted puts after a sector count, so "256s" reads as
        // 256. Field 2, the end, is not needed since field 3 holds the size. The node stays empty
        // because parted prints no partition paths.
        rows.push_back({std::stol(f[0]), std::stol(f[1]) * factor, std::stol(f[3]) * factor, ""});
    }
    return rows;
}

// Gives each test a running daemon, one front-end connection and a temporary folder for its disk
// images. The tests change a disk through the daemon and check the result with outside tools or
// the kernel, or the other way round.
class PartitionDaemonTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        // A skip in the base class only leaves the base SetUp, not this one. Without the IsSkipped
        // check the daemon would be started for a test that is not going to run.
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        // A fatal failure in SetUp keeps the test body from running, so the tests use m_conn
        // without checking it for null.
        ASSERT_GT(startDaemon(), 0);
        m_conn = connectFrontEnd();
        ASSERT_TRUE(m_conn);
    }

    // Sends one request with a single argument and waits up to 30 seconds. Only a call that gets
    // no answer fails the test here, and it yields an empty Value. A refusal by the daemon is an
    // ordinary reply with a text under "error", which the caller has to check.
    Value call(const std::string &op, Value arg)
    {
        auto r = m_conn->call(op, {std::move(arg)}, 30s);
        EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().describe());
        return r ? *r : Value();
    }

    std::vector<Row> daemonRows(const std::string &name)
    {
        // Success is an empty "error". The "?" stands in when the reply has no such key, so that
        // an absent answer does not pass for success.
        const Value answer = call("getPartitionTable:", Value::dictionary({{"dev", name}}));
        EXPECT_EQ(answer["error"].toString("?"), "") << answer["info"].toString();
        std::vector<Row> rows;
        for (const Value &row : answer["table"].asArray()) {
            // Free space (the Apple map's free entries carry numbers).
            if (row["index"].toInt64() == 0 || row["type"].toString() == "Apple_Free")
                continue;
            // The daemon reports a bare device name while sfdisk prints a path, so "/dev/" is put
            // in front to make the rows comparable. A row without a device keeps an empty node
            // rather than a lone "/dev/".
            rows.push_back(
                {row["index"].toInt64(),
                 row["start"].toInt64(),
                 row["size"].toInt64(),
                 row["bsdname"].toString().empty() ? "" : "/dev/" + row["bsdname"].toString()});
        }
        return rows;
    }

    std::shared_ptr<HelperConnection> m_conn;
    // The images behind the loop devices live here. Each test holds its loop devices as locals,
    // which go before this folder does.
    TempDir m_dir;
};

// Requires a block device, so a regular file left under the same name does not count as the
// partition's node.
bool nodeExists(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

// Lists the same table through the daemon and through an outside tool, sfdisk for GPT and parted
// for the Apple map, and compares the rows. Then a disk without a table and a request without a
// disk have to be refused.
TEST_F(PartitionDaemonTest, TableRowsAgreeWithSfdiskAndPartedIn512ByteUnits)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("parted");
    // With 512-byte sectors the sector count and the 512-byte count are equal, so a forgotten
    // conversion would go unseen. At 4096 bytes the two differ by a factor of 8.
    for (unsigned ss : {512u, 4096u}) {
        SCOPED_TRACE("sector size " + std::to_string(ss));
        const std::string img = m_dir.file("gpt" + std::to_string(ss) + ".img");
        ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
        auto loop = LoopDevice::attach(img, {.sectorSize = ss});
        KR_SKIP_IF_FAILED(loop);
        // A start of 0 lets sgdisk choose the place. AF00 is its code for Apple HFS+ and 0700 the
        // one for Microsoft basic data.
        auto made = runCommand("sgdisk -n 1:0:+8M -t 1:AF00 -c 1:Mac -n 2:0:+4M -t 2:0700 "
                               + loop->path());
        ASSERT_TRUE(made.ok()) << made.out;
        const auto rows = daemonRows(loop->name());
        EXPECT_EQ(rows, sfdiskRows(loop->path()));
        // Fatal, because rows[0] is read next and must exist.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].node, "/dev/" + partitionDeviceName(loop->name(), 1));
        const Value answer = call("getPartitionTable:", Value::dictionary({{"dev", loop->name()}}));
        // The replies checked in this test use 2 for GPT, 1 for the Apple map and 0 for a disk
        // whose table is not recognised.
        EXPECT_EQ(answer["table_type"].toInt64(), 2);
        Value first;
        // The raw answer is searched again because daemonRows leaves out the name and type, and
        // because rows for free space may stand before partition 1.
        for (const Value &row : answer["table"].asArray())
            if (row["index"].toInt64() == 1)
                first = row;
        EXPECT_EQ(first["name"].toString(), "Mac");
        EXPECT_EQ(first["type"].toString(), "Apple_HFS");
        EXPECT_EQ(first["bsdname"].toString(), partitionDeviceName(loop->name(), 1));

        const std::string mac = m_dir.file("mac" + std::to_string(ss) + ".img");
        ASSERT_TRUE(makeSparseImage(mac, 64 * kMiB));
        auto macLoop = LoopDevice::attach(mac, {.sectorSize = ss});
        KR_SKIP_IF_FAILED(macLoop);
        made = runCommand("parted -s " + macLoop->path()
                          + " mklabel mac mkpart Vol hfs+ 1MiB 20MiB mkpart Two hfs+ 20MiB 30MiB");
        ASSERT_TRUE(made.ok()) << made.out << made.err;
        auto macRows = daemonRows(macLoop->name());
        for (auto &r : macRows)
            r.node.clear();
        EXPECT_EQ(macRows, partedRows(macLoop->path(), ss));
        EXPECT_EQ(
            call("getPartitionTable:", Value::dictionary({{"dev", macLoop->name()}}))["table_type"]
                .toInt64(),
            1);
    }

    // A sparse image reads as zeros, so no partition table can be found on it.
    const std::string blank = m_dir.file("blank.img");
    ASSERT_TRUE(makeSparseImage(blank, 16 * kMiB));
    auto loop = LoopDevice::attach(blank);
    KR_SKIP_IF_FAILED(loop);
    const Value none = call("getPartitionTable:", Value::dictionary({{"dev", loop->name()}}));
    EXPECT_EQ(none["error"].toString(), "failed");
    // The default of -1 tells a reply without "table_type" from one that really says 0.
    EXPECT_EQ(none["table_type"].toInt64(-1), 0);
    EXPECT_EQ(none["info"].toString(), "Unknown partition table type");
    EXPECT_TRUE(none["table"].asArray().empty());
    EXPECT_EQ(call("getPartitionTable:", Value(Value::Dictionary{}))["error"].toString(), "failed");
}

// Makes two partitions and deletes the first. After these edits it checks the table on the disk
// with sfdisk and the kernel's view through the device nodes. The requests refused at the end must
// leave the table as it was.
TEST_F(PartitionDaemonTest, CreateAndDeleteAgreeWithSfdiskAndTheKernelFollows)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    for (unsigned ss : {512u, 4096u}) {
        SCOPED_TRACE("sector size " + std::to_string(ss));
        const std::string img = m_dir.file("edit" + std::to_string(ss) + ".img");
        ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
        auto loop = LoopDevice::attach(img, {.sectorSize = ss});
        KR_SKIP_IF_FAILED(loop);
        ASSERT_TRUE(runCommand("sgdisk -o " + loop->path()).ok());
        const std::string dev = loop->name();
        // Requests count in 512-byte units whatever the sector size. The numbers are multiples of
        // 8 so that they also fall on 4096-byte sectors: start 4096 is sector 512 there and 16384
        // units are 2048 sectors.
        const Value created = call("partitionCreate:",
                                   Value::dictionary({{"dev", dev},
                                                      {"name", "Data"},
                                                      {"type", "Apple_HFS"},
                                                      {"start", 4096},
                                                      {"nblocks", 16384},
                                                      {"flags", 0}}));
        ASSERT_EQ(created["error"].toString("?"), "");
        EXPECT_EQ(created["partition"].toInt64(), 1);
        const std::string node = "/dev/" + partitionDeviceName(dev, 1);
        EXPECT_EQ(sfdiskRows(loop->path()), (std::vector<Row>{{1, 4096, 16384, node}}));
        EXPECT_TRUE(nodeExists(node));
        // The size in sysfs is in 512-byte units on disks of either sector size, so the same text
        // is expected in both rounds of the loop.
        EXPECT_EQ(
            readFileText("/sys/class/block/" + partitionDeviceName(dev, 1) + "/size").valueOr(""),
            "16384\n");
        // The media model's device source sees the new partition of the disk.
        auto source = media::makeLinuxDeviceSource();
        auto record = source->read(partitionDeviceName(dev, 1));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->parent, dev);
        EXPECT_EQ(record->properties["Size"].toUInt64(), 16384u * 512);

        // The first partition covers units 4096 to 20479, so 40960 lies well clear of it.
        const Value second = call("partitionCreate:",
                                  Value::dictionary({{"dev", dev},
                                                     {"name", ""},
                                                     {"type", "MSDOS"},
                                                     {"start", 40960},
                                                     {"nblocks", 8192},
                                                     {"flags", 1}}));
        ASSERT_EQ(second["error"].toString("?"), "");
        EXPECT_EQ(sfdiskRows(loop->path()).size(), 2u);
        EXPECT_TRUE(nodeExists("/dev/" + partitionDeviceName(dev, 2)));

        const Value deleted
            = call("partitionDelete:", Value::dictionary({{"dev", dev}, {"partition", 1}}));
        EXPECT_EQ(deleted["error"].toString("?"), "");
        // Partition 2 keeps its number and node after partition 1 is gone, since GPT entries are
        // not renumbered. This list is also the reference for the refused requests below.
        const auto left = sfdiskRows(loop->path());
        EXPECT_EQ(left,
                  (std::vector<Row>{{2, 40960, 8192, "/dev/" + partitionDeviceName(dev, 2)}}));
        EXPECT_FALSE(nodeExists(node));
        EXPECT_TRUE(nodeExists("/dev/" + partitionDeviceName(dev, 2)));
        // The same source object is asked again, so a record kept from the earlier read would show
        // up here as a partition that no longer exists.
        EXPECT_FALSE(source->read(partitionDeviceName(dev, 1)));
        EXPECT_TRUE(source->read(partitionDeviceName(dev, 2)));

        // Refusals: no such partition, overlapping space, a bad name.
        EXPECT_EQ(
            call("partitionDelete:", Value::dictionary({{"dev", dev}, {"partition", 7}}))["error"]
                .toString(),
            "failed");
        // Partition 2 covers units 40960 to 49151, so these 100 units would lie inside it.
        EXPECT_EQ(call("partitionCreate:",
                       Value::dictionary({{"dev", dev},
                                          {"type", "Apple_HFS"},
                                          {"start", 40960},
                                          {"nblocks", 100}}))["error"]
                      .toString(),
                  "failed");
        EXPECT_EQ(
            call("partitionCreate:", Value::dictionary({{"dev", "../loop0"}}))["error"].toString(),
            "failed");
        // An error text alone would not show that the disk was left alone, so the whole list is
        // compared with the one from before the refusals.
        EXPECT_EQ(sfdiskRows(loop->path()), left);
        ASSERT_TRUE(loop->removePartitions());
    }
}

// sfdisk -J's unique GUID of partition `number` (empty without one).
std::string sfdiskUuid(const std::string &dev, int number)
{
    // Finds the entry by the number at the end of its node path, as sfdiskRows does. A number that
    // matches no partition prints nothing, and the result is then empty, not an error.
    auto r
        = runCommand("sfdisk -J " + shellQuote(dev)
                     + " | /usr/bin/python3 -c 'import json,sys,re\n"
                       "for p in json.load(sys.stdin)[\"partitiontable\"].get(\"partitions\",[]):\n"
                       "  if int(re.search(r\"(\\d+)$\",p[\"node\"]).group(1))=="
                     + std::to_string(number) + ": print(p.get(\"uuid\",\"\"))'");
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Deletes a partition and makes it again with the GUID the delete returned, as a move to another
// place would. The GUID is read with sfdisk, not taken from the daemon's word alone.
TEST_F(PartitionDaemonTest, ARecreatedEntryKeepsItsUniqueGuid)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    const std::string img = m_dir.file("guid.img");
    ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(runCommand("sgdisk -o " + loop->path()).ok());
    const std::string dev = loop->name();
    // Leaves "uuid" out altogether when the text is empty, which is the request for a fresh GUID.
    // With a fixed size of 8192, the starts used below, 4096, 20480 and 40960, give ranges that
    // don't overlap, so a refusal is not due to the space.
    auto create = [&](int64_t start, const std::string &uuid) {
        Value args = Value::dictionary({{"dev", dev},
                                        {"name", "Data"},
                                        {"type", "Apple_HFS"},
                                        {"start", start},
                                        {"nblocks", 8192},
                                        {"flags", 0}});
        if (!uuid.empty())
            args.set("uuid", uuid);
        return call("partitionCreate:", args);
    };
    ASSERT_EQ(create(4096, "")["error"].toString("?"), "");
    const std::string original = sfdiskUuid(loop->path(), 1);
    // A GUID's text has 32 hex digits and 4 hyphens. Without this check two empty strings would
    // compare as equal below.
    ASSERT_EQ(original.size(), 36u);

    // The delete answers the removed entry's GUID...
    const Value deleted
        = call("partitionDelete:", Value::dictionary({{"dev", dev}, {"partition", 1}}));
    ASSERT_EQ(deleted["error"].toString("?"), "");
    EXPECT_EQ(deleted["uuid"].toString(), original);
    // ...and a create given it makes the same partition again, elsewhere too.
    ASSERT_EQ(create(20480, deleted["uuid"].toString())["error"].toString("?"), "");
    EXPECT_EQ(sfdiskUuid(loop->path(), 1), original);
    EXPECT_EQ(sfdiskRows(loop->path()),
              (std::vector<Row>{{1, 20480, 8192, "/dev/" + partitionDeviceName(dev, 1)}}));

    // A GUID another entry holds, and a text that is no GUID, are refused.
    EXPECT_EQ(create(40960, original)["error"].toString(), "failed");
    EXPECT_EQ(create(40960, "not-a-guid")["error"].toString(), "failed");
    // Both refused creates must have left no entry behind, and the next create can then be
    // expected to get number 2.
    EXPECT_EQ(sfdiskRows(loop->path()).size(), 1u);
    // Without one, a fresh GUID.
    ASSERT_EQ(create(40960, "")["error"].toString("?"), "");
    const std::string fresh = sfdiskUuid(loop->path(), 2);
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, original);
    EXPECT_TRUE(runCommand("sgdisk -v " + loop->path()).ok());
    ASSERT_TRUE(loop->removePartitions());
}

// sgdisk -i's line starting with `label` for partition `number`.
std::string sgdiskInfo(const std::string &dev, int number, const std::string &label)
{
    // Returns the whole line, label included, so that lines from before and after an edit can be
    // compared as they are. The label has to stand at the start of the line. Without a match the
    // result is empty.
    auto r = runCommand("sgdisk -i " + std::to_string(number) + " " + shellQuote(dev));
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(label, 0) == 0)
            return line;
    return {};
}

// Covers a partition type the daemon has no name for. Such an entry can't be made again from the
// text "Unknown", so the listing also gives the type's GUID and partitionCreate: accepts that in
// place of a name.
TEST_F(PartitionDaemonTest, ATypeWithoutANameIsListedWithItsGuidAndMadeAgainByIt)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    const std::string img = m_dir.file("linux.img");
    ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(
        runCommand("sgdisk -o -n 1:4096:+4M -t 1:8300 -n 2:0:+4M -t 2:AF00 " + loop->path()).ok());
    const std::string dev = loop->name();
    const std::string typeLine = sgdiskInfo(loop->path(), 1, "Partition GUID code:");
    const std::string uniqueLine = sgdiskInfo(loop->path(), 1, "Partition unique GUID:");
    // Confirms what sgdisk wrote for 8300 before the daemon is asked. It also rules out an empty
    // typeLine, which would make the later comparison meaningless.
    ASSERT_NE(typeLine.find("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), std::string::npos) << typeLine;

    const Value answer = call("getPartitionTable:", Value::dictionary({{"dev", dev}}));
    Value linuxRow, hfsRow;
    for (const Value &row : answer["table"].asArray()) {
        if (row["index"].toInt64() == 1)
            linuxRow = row;
        if (row["index"].toInt64() == 2)
            hfsRow = row;
    }
    EXPECT_EQ(linuxRow["type"].toString(), "Unknown");
    EXPECT_EQ(linuxRow["type_guid"].toString(), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    EXPECT_EQ(hfsRow["type"].toString(), "Apple_HFS");
    EXPECT_EQ(hfsRow["type_guid"].toString(), "48465300-0000-11AA-AA11-00306543ECAC");

    // Removed and made again elsewhere by its type GUID and unique GUID.
    const Value deleted
        = call("partitionDelete:", Value::dictionary({{"dev", dev}, {"partition", 1}}));
    ASSERT_EQ(deleted["error"].toString("?"), "");
    // The "type" here is the GUID from the listing, not a name. Entry 1 is free after the delete
    // and is taken again, so the checks below can still ask sgdisk for number 1.
    const Value created = call("partitionCreate:",
                               Value::dictionary({{"dev", dev},
                                                  {"name", ""},
                                                  {"type", linuxRow["type_guid"]},
                                                  {"start", 40960},
                                                  {"nblocks", 8192},
                                                  {"flags", 0},
                                                  {"uuid", deleted["uuid"]}}));
    ASSERT_EQ(created["error"].toString("?"), "");
    EXPECT_EQ(sgdiskInfo(loop->path(), 1, "Partition GUID code:"), typeLine);
    EXPECT_EQ(sgdiskInfo(loop->path(), 1, "Partition unique GUID:"), uniqueLine);
    // The space after the number is part of the match, so that a start such as 409600 would not
    // pass.
    EXPECT_EQ(sgdiskInfo(loop->path(), 1, "First sector:").find("First sector: 40960 "), 0u);
    // A null type GUID makes no entry.
    EXPECT_EQ(call("partitionCreate:",
                   Value::dictionary({{"dev", dev},
                                      {"type", "00000000-0000-0000-0000-000000000000"},
                                      {"start", 20480},
                                      {"nblocks", 2048}}))["error"]
                  .toString(),
              "failed");
    // GPT marks an unused entry by a null type GUID. The space asked for is free, because
    // partition 2 ends at unit 20479 and partition 1 now starts at 40960, so an overlap can't be
    // the cause of the refusal.
    EXPECT_EQ(sfdiskRows(loop->path()).size(), 2u);
    EXPECT_TRUE(runCommand("sgdisk -v " + loop->path()).ok());
    ASSERT_TRUE(loop->removePartitions());
}

// A rebuild answers at once with a serial number, and its result comes later as an EndAsyncCommand
// callback. The caller matches the two by the "$uid$" it sent.
TEST_F(PartitionDaemonTest, RebuildRunsAsACommandOfItsOwnAndKeepsTheTable)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    const std::string img = m_dir.file("rebuild.img");
    ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(
        runCommand("sgdisk -n 1:0:+8M -t 1:AF00 -n 2:0:+8M -t 2:0700 " + loop->path()).ok());
    const std::string before = runCommand("sgdisk -p " + loop->path()).out;

    const int64_t first = call("startRebuildPartitionTable:",
                               Value::dictionary({{"dev", loop->name()}, {"$uid$", "r1"}}))
                              .toInt64();
    // A disk that doesn't exist still gets a serial. Its failure shows only in the callback.
    const int64_t second = call("startRebuildPartitionTable:",
                                Value::dictionary({{"dev", "nosuchdisk7"}, {"$uid$", "r2"}}))
                               .toInt64();
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first) << "every rebuild has a serial of its own";
    std::map<std::string, Value> ends;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The callbacks arrive only while the run loop runs, so it is turned in slices of 50 ms until
    // both ends are there or 20 seconds have passed. Sleeping instead would wait in vain. The list
    // is gone through again on each turn, which does no harm as the map keeps one entry per uid.
    while (ends.size() < 2 && std::chrono::steady_clock::now() < end) {
        RunLoop::main().runOnce(50ms);
        for (const auto &[name, arg] : m_callbacks)
            if (name == UiCallback::EndAsyncCommand)
                ends[arg["$uid$"].toString()] = arg;
    }
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends["r1"]["error"].toString("?"), "") << ends["r1"]["info"].toString();
    EXPECT_EQ(ends["r2"]["error"].toString(), "failed");
    // sgdisk's full listing is compared as text, so a changed identifier, name or size would show
    // as well.
    EXPECT_EQ(runCommand("sgdisk -p " + loop->path()).out, before);
    // The kernel knows the partitions afterwards.
    EXPECT_TRUE(nodeExists("/dev/" + partitionDeviceName(loop->name(), 2)));
    ASSERT_TRUE(loop->removePartitions());
}

// Compares reads with dd and writes with cmp, then tries ranges beyond the device and names that
// are not known disks. A bad range gives file_read or file_write, a bad name gives file_open.
TEST_F(PartitionDaemonTest, SectorsAgreeWithDdAndStayInsideKnownDevices)
{
    const std::string img = m_dir.file("sectors.img");
    ASSERT_TRUE(makeSparseImage(img, 4 * kMiB));
    // 64 blocks of 64 KiB fill the 4 MiB image with random bytes, since on zeros a read from the
    // wrong place would look right. This is done before the image is attached, so the loop device
    // starts out with the final content.
    ASSERT_TRUE(
        runCommand("dd if=/dev/urandom of=" + img + " bs=64k count=64 conv=notrunc status=none")
            .ok());
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    const std::string dev = loop->name();

    // "addr" and "size" are bytes here, unlike the 512-byte units of the partition requests: 3 *
    // 512 matches dd's skip=3, and 4096 its count=8.
    const Value read
        = call("readSector:", Value::dictionary({{"dev", dev}, {"addr", 3 * 512}, {"size", 4096}}));
    ASSERT_EQ(read["error"].toString("?"), "");
    ASSERT_TRUE(read["data"].isData());
    const std::string expected = m_dir.file("expected");
    ASSERT_TRUE(runCommand("dd if=" + loop->path() + " of=" + expected
                           + " bs=512 skip=3 count=8 status=none")
                    .ok());
    const auto bytes = read["data"].asData();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), readFileText(expected).valueOr(""));

    std::string pattern(1024, '\0');
    // The values repeat only after 256 bytes, so data shifted by less than that would not compare
    // equal.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 7 + 3);
    const Value wrote = call(
        "writeSector:",
        Value::dictionary({{"dev", dev}, {"addr", 1 << 20}, {"data", Value::data(pattern)}}));
    ASSERT_EQ(wrote["error"].toString("?"), "");
    const std::string want = m_dir.file("want");
    ASSERT_TRUE(writeFileAtomic(want, pattern));
    // Offset 1048576 is the 1 << 20 of the write. The data is checked on the device and then in
    // the image behind it.
    EXPECT_TRUE(runCommand("cmp -n 1024 -i 1048576:0 " + loop->path() + " " + want).ok());
    EXPECT_TRUE(runCommand("cmp -n 1024 -i 1048576:0 " + img + " " + want).ok());

    const int64_t size = 4 * kMiB;
    // The range starts 512 bytes before the end and is 1024 long. It must be refused as a whole,
    // not shortened to the part that exists.
    EXPECT_EQ(call("readSector:",
                   Value::dictionary({{"dev", dev}, {"addr", size - 512}, {"size", 1024}}))["error"]
                  .toString(),
              "file_read");
    EXPECT_EQ(call("readSector:",
                   Value::dictionary({{"dev", dev}, {"addr", -512}, {"size", 512}}))["error"]
                  .toString(),
              "file_read");
    EXPECT_EQ(
        call("writeSector:",
             Value::dictionary(
                 {{"dev", dev}, {"addr", size - 512}, {"data", Value::data(pattern)}}))["error"]
            .toString(),
        "file_write");
    // A disk goes by its bare kernel name. Its full path under /dev, an unknown name and a name
    // that climbs out of the folder are refused at opening.
    for (const std::string &bad :
         {loop->path(), std::string("nosuchdisk7"), std::string("../sda")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call("readSector:",
                       Value::dictionary({{"dev", bad}, {"addr", 0}, {"size", 512}}))["error"]
                      .toString(),
                  "file_open");
        EXPECT_EQ(call("writeSector:",
                       Value::dictionary(
                           {{"dev", bad}, {"addr", 0}, {"data", Value::data("x")}}))["error"]
                      .toString(),
                  "file_open");
    }
}

// The same two requests also take the absolute path of a regular file. Only existing bytes of it
// may be read or replaced, and symbolic links are refused both as the last part of the path and on
// the way.
TEST_F(PartitionDaemonTest, SectorsOfARegularFileStayInsideItAndFollowNoLink)
{
    const std::string file = m_dir.file("thousand.bin");
    std::string content(1000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 13 + 1);
    ASSERT_TRUE(writeFileAtomic(file, content));
    auto read = [&](const std::string &path, int64_t addr, int64_t size) {
        return call("readSector:",
                    Value::dictionary({{"dev", path}, {"addr", addr}, {"size", size}}));
    };
    // 512 + 488 is exactly 1000, the last range that still fits. One of 512 bytes would end at
    // 1024 and is refused next.
    const Value last = read(file, 512, 488);
    ASSERT_EQ(last["error"].toString("?"), "");
    const auto bytes = last["data"].asData();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content.substr(512));
    EXPECT_EQ(read(file, 512, 512)["error"].toString(), "file_read") << "past the end";

    std::string patch(488, 'Z');
    EXPECT_EQ(call("writeSector:",
                   Value::dictionary(
                       {{"dev", file}, {"addr", 512}, {"data", Value::data(patch)}}))["error"]
                  .toString("?"),
              "");
    EXPECT_EQ(readFileText(file).valueOr(""), content.substr(0, 512) + patch);
    // Bytes 900 to 1099 begin inside the file and end beyond it. An ordinary write would extend
    // the file to 1100 bytes.
    EXPECT_EQ(call("writeSector:",
                   Value::dictionary({{"dev", file},
                                      {"addr", 900},
                                      {"data", Value::data(std::string(200, 'Q'))}}))["error"]
                  .toString(),
              "file_write");
    struct stat st
    {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000) << "the file never grows";

    // A link in the file's place, a link on the way, a folder and a FIFO.
    const std::string link = m_dir.file("link.bin");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string folderLink = m_dir.file("folderlink");
    ASSERT_EQ(::symlink(m_dir.path().c_str(), folderLink.c_str()), 0);
    const std::string fifo = m_dir.file("fifo");
    // Opening a FIFO for reading normally blocks until a writer comes, so the daemon has to turn
    // it down without getting stuck.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &bad :
         {link, folderLink + "/thousand.bin", m_dir.path(), fifo, m_dir.file("missing")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read(bad, 0, 16)["error"].toString(), "file_open");
        EXPECT_EQ(call("writeSector:",
                       Value::dictionary(
                           {{"dev", bad}, {"addr", 0}, {"data", Value::data("x")}}))["error"]
                      .toString(),
                  "file_open");
    }
    // Two of the refused paths lead to this very file through links, so a write that followed one
    // would show in its first byte.
    EXPECT_EQ(readFileText(file).valueOr(""), content.substr(0, 512) + patch);
}

// Installs and removes the autostart entry over the connection. The home folder has to come from
// who the peer is and not from what it claims in its settings.
TEST_F(PartitionDaemonTest, BackgroundMonitorGoesToTheCallersOwnHome)
{
    // The peer is root: its home is root's, below the test root.
    const std::string home = paths::systemPath("/root");
    ASSERT_TRUE(makeDirectories(home));
    auto installed = m_conn->call("installBackgroundMonitor", {}, 10s);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->toBool());
    const std::string entry = home + "/.config/autostart/" + kBackgroundMonitorEntry;
    struct stat st
    {};
    // lstat looks at the entry itself, so a symbolic link in its place would not pass with the
    // mode of its target.
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Settings that name another home change nothing.
    ASSERT_TRUE(m_conn->sendOneWay("setPreferences:",
                                   {Value::dictionary({{"HOME", m_dir.path()}, {"UID", 0}})}));
    // If the HOME sent just before were believed, this would look in the test's folder and leave
    // the real entry standing.
    ASSERT_TRUE(m_conn->sendOneWay("uninstallBackgroundMonitor", {}));
    // One-way messages bring no reply to wait for, so the entry is polled for up to 100 * 20 ms,
    // two seconds.
    for (int i = 0; i < 100 && ::lstat(entry.c_str(), &st) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::lstat(entry.c_str(), &st), 0);
}

// Builds a volume whose true layout is known from the builder's manifest and compares the daemon's
// two answers with it.
TEST_F(PartitionDaemonTest, HfsInformationAndItsSummaryOfALoopDevice)
{
    const std::string img = m_dir.file("hfs.img");
    hfsbuild::VolumeSpec spec;
    spec.name = "Loop";
    spec.sizeBytes = 32 * kMiB;
    // With a wrapper the HFS+ volume lies inside an outer HFS one, which brings the embedded
    // offset into play.
    spec.wrapper = true;
    auto manifest = hfsbuild::buildVolume(spec, {img, 0, 0});
    ASSERT_TRUE(manifest) << manifest.error().describe();
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    const Value info = call("getHFSInfo:", Value::dictionary({{"dev", loop->name()}}));
    EXPECT_EQ(info["totalBlocks"].toUInt64(), manifest->totalBlocks);
    EXPECT_EQ(info["embedExtent_offset"].toUInt64(), manifest->volumeOffset);
    EXPECT_EQ(info["_deviceSize"].toUInt64(), 32 * kMiB);
    const Value summary = call("getHFSInfoSummary:", Value::dictionary({{"dev", loop->name()}}));
    EXPECT_EQ(summary["error"].toString("?"), "");
    // The summary gives the start in 512-byte units, while getHFSInfo: gives the same offset in
    // bytes.
    EXPECT_EQ(summary["embedded_start"].toUInt64(), manifest->volumeOffset / 512);
    EXPECT_EQ(summary["block_size"].toUInt64(), manifest->blockSize);

    const std::string blank = m_dir.file("blank.img");
    ASSERT_TRUE(makeSparseImage(blank, 4 * kMiB));
    auto other = LoopDevice::attach(blank);
    KR_SKIP_IF_FAILED(other);
    // On a disk without a volume the two requests answer differently: this one with an empty
    // dictionary, the summary with an error and a text.
    EXPECT_TRUE(
        call("getHFSInfo:", Value::dictionary({{"dev", other->name()}})).asDictionary().empty());
    const Value none = call("getHFSInfoSummary:", Value::dictionary({{"dev", other->name()}}));
    EXPECT_EQ(none["error"].toString(), "failed");
    EXPECT_EQ(none["info"].toString(), "The volume format is not supported.");
}

// The test process holds a file open itself, so its own executable is the name to look for.
TEST_F(PartitionDaemonTest, ApplicationsUsingAPathNameTheHoldersExecutable)
{
    const std::string file = m_dir.file("held");
    ASSERT_TRUE(writeFileAtomic(file, std::string("x")));
    auto held = openFile(file, O_RDONLY);
    ASSERT_TRUE(held);
    const Value names = call("applicationsUsingPath:", Value::dictionary({{"path", file}}));
    ASSERT_TRUE(names.isArray());
    // Searches the list and doesn't compare it whole, so the order of the names plays no part.
    bool found = false;
    for (const Value &n : names.asArray())
        found = found || n.toString() == paths::executablePath();
    EXPECT_TRUE(found) << "the test itself holds the file";
    // Giving up the descriptor must empty the list, which shows that the name was there because of
    // the open file.
    held->reset();
    EXPECT_TRUE(
        call("applicationsUsingPath:", Value::dictionary({{"path", file}})).asArray().empty());
    EXPECT_TRUE(call("applicationsUsingPath:", Value::dictionary({{"path", "relative"}}))
                    .asArray()
                    .empty());
}

// The counterpart for Apple maps of the GPT create and delete test, with parted as the outside
// tool and sysfs for the kernel's view.
TEST_F(PartitionDaemonTest, AppleMapEditsAgreeWithPartedAndTheKernelFollows)
{
    KR_REQUIRE_PROGRAM("parted");
    const std::string img = m_dir.file("macedit.img");
    ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(runCommand("parted -s " + loop->path() + " mklabel mac").ok());
    const std::string dev = loop->name();
    const Value created = call("partitionCreate:",
                               Value::dictionary({{"dev", dev},
                                                  {"name", "Mac"},
                                                  {"type", "Apple_HFS"},
                                                  {"start", 8192},
                                                  {"nblocks", 20480},
                                                  {"flags", 0}}));
    ASSERT_EQ(created["error"].toString("?"), "");
    // The number is taken from the reply and not assumed to be 1, because the map describes itself
    // in an entry that has a number too.
    const int64_t number = created["partition"].toInt64();
    auto rows = partedRows(loop->path(), 512);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{number, 8192, 20480, ""}));
    const std::string node = "/dev/" + partitionDeviceName(dev, uint32_t(number));
    EXPECT_TRUE(nodeExists(node));
    EXPECT_EQ(
        readFileText("/sys/class/block/" + partitionDeviceName(dev, uint32_t(number)) + "/start")
            .valueOr(""),
        "8192\n");

    const Value deleted
        = call("partitionDelete:", Value::dictionary({{"dev", dev}, {"partition", number}}));
    EXPECT_EQ(deleted["error"].toString("?"), "");
    EXPECT_TRUE(partedRows(loop->path(), 512).empty());
    // The kernel's devices are the map's entries again: none at the old place.
    auto table = call("getPartitionTable:", Value::dictionary({{"dev", dev}}));
    for (const Value &row : table["table"].asArray())
        EXPECT_NE(row["type"].toString(), "Apple_HFS");
    // A missing node can't be demanded here, as the number may now belong to another entry of the
    // map, such as free space. What must be gone is a device that starts at 8192. No device at all
    // reads as "none" and passes.
    const std::string start
        = readFileText("/sys/class/block/" + partitionDeviceName(dev, uint32_t(number)) + "/start")
              .valueOr("none");
    EXPECT_NE(start, "8192\n");
    ASSERT_TRUE(loop->removePartitions());
}
