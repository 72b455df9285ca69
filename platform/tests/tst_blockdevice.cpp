#include "platform/blockdevice.h"
#include "platform/blockdevice_fake.h"
#include "platform/fileio.h"
#include "testutil.h"

#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

constexpr uint64_t kImageBytes = 64 * 1024;

// An image file of `bytes` bytes, each byte its offset modulo 251.
std::string makeImage(const TempDir &dir, uint64_t bytes = kImageBytes)
{
    const std::string path = dir / "disk.img";
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i % 251);
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(fd.ok());
    if (fd) {
        EXPECT_TRUE(pwriteFull(fd->get(), data.data(), data.size(), 0).ok());
    }
    return path;
}

std::vector<uint8_t> fileBytes(const std::string &path, uint64_t offset, size_t size)
{
    std::vector<uint8_t> out(size);
    auto fd = openFile(path, O_RDONLY);
    EXPECT_TRUE(fd.ok());
    auto got = fd ? preadFull(fd->get(), out.data(), size, offset) : Result<size_t>(size_t(0));
    EXPECT_TRUE(got.ok() && *got == size);
    return out;
}

} // namespace

// The descriptor functions take any byte range, also on an uncached
// descriptor whose transfers must be whole aligned blocks.
TEST(BlockDeviceDescriptor, AnyByteRangeReadsAndWritesWithOrWithoutTheCache)
{
    TempDir dir;
    const std::string path = makeImage(dir);
    for (int flags : {O_RDWR, O_RDWR | O_DIRECT}) {
        SCOPED_TRACE(flags & O_DIRECT ? "uncached" : "cached");
        bool direct = false;
        auto fd = openDeviceDescriptor(path, flags, &direct);
        ASSERT_TRUE(fd.ok()) << fd.error().describe();
        if (!(flags & O_DIRECT)) {
            EXPECT_FALSE(direct);
        }
        EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        const DeviceGeometry g = deviceGeometry(fd->get());
        EXPECT_EQ(g.blockSize, 512u);
        EXPECT_EQ(g.bytes, kImageBytes);

        struct Case
        {
            uint64_t offset;
            size_t size;
        } cases[] = {{0, 1}, {511, 2}, {1000, 5000}, {4096, 4096}, {kImageBytes - 3, 3}};
        for (const Case &c : cases) {
            std::vector<uint8_t> got(c.size);
            ASSERT_EQ(readExact(fd->get(), got.data(), c.size, c.offset), 0) << c.offset;
            for (size_t i = 0; i < c.size; ++i)
                ASSERT_EQ(got[i], uint8_t((c.offset + i) % 251)) << c.offset << "+" << i;
        }
        // A write inside a block keeps the bytes around it.
        const uint8_t marks[3] = {0xA1, 0xA2, 0xA3};
        ASSERT_EQ(writeExact(fd->get(), marks, 3, 4095), 0);
        ASSERT_EQ(flushDevice(fd->get()), 0);
        const auto around = fileBytes(path, 4094, 5);
        EXPECT_EQ(
            around,
            (std::vector<uint8_t>{uint8_t(4094 % 251), 0xA1, 0xA2, 0xA3, uint8_t(4098 % 251)}));
        const uint8_t restore[3] = {uint8_t(4095 % 251), uint8_t(4096 % 251), uint8_t(4097 % 251)};
        ASSERT_EQ(writeExact(fd->get(), restore, 3, 4095), 0);

        // Past the end: a failure, never a short answer taken for data.
        std::vector<uint8_t> tail(16);
        EXPECT_EQ(readExact(fd->get(), tail.data(), tail.size(), kImageBytes - 8), EIO);
        EXPECT_EQ(readExact(fd->get(), tail.data(), 1, uint64_t(INT64_MAX)), EINVAL);
    }
}

TEST(BlockDeviceDescriptor, OpenFailuresAnswerTheErrno)
{
    TempDir dir;
    auto missing = openDeviceDescriptor(dir / "none.img", O_RDONLY | O_DIRECT);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().isPosix(ENOENT));
    // Only block devices have a driver to ask.
    const std::string path = makeImage(dir);
    auto fd = openDeviceDescriptor(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(driverBlockSize(fd->get()).ok());
    EXPECT_FALSE(driverSizeBytes(fd->get()).ok());
}

// The object interface on an image file: geometry from the file, whole
// blocks through aligned buffers, and the file's descriptor for the
// requests the interface does not carry.
TEST(BlockDeviceObject, ImageFileGeometryAndTransfers)
{
    TempDir dir;
    const std::string path = makeImage(dir);
    auto dev = openBlockDevice(path, OpenMode::ReadWrite);
    ASSERT_TRUE(dev.ok()) << dev.error().describe();
    EXPECT_EQ((*dev)->kind(), DeviceKind::File);
    EXPECT_GE((*dev)->descriptor(), 0);
    auto bs = (*dev)->blockSize();
    auto count = (*dev)->blockCount();
    ASSERT_TRUE(bs.ok() && count.ok());
    EXPECT_EQ(*count, kImageBytes / *bs);

    AlignedBuffer buf(4096, (*dev)->bufferAlignment());
    ASSERT_FALSE(buf.empty());
    std::memset(buf.data(), 0x5A, buf.size());
    auto put = (*dev)->writeAt(buf.data(), buf.size(), 8192);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(*put, 4096u);
    ASSERT_TRUE((*dev)->flush().ok());
    EXPECT_EQ(fileBytes(path, 8192, 4096), std::vector<uint8_t>(4096, 0x5A));
    // At the end a read is short, not failed.
    auto got = (*dev)->readAt(buf.data(), buf.size(), kImageBytes);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);
}

// The fake's raw access works at any byte offset, across block borders;
// a resized copy keeps the blocks that still fit.
TEST(FakeBlockDevice, RawAccessAndResizedCopy)
{
    FakeBlockDevice dev(512, 16);
    std::vector<uint8_t> bytes(700);
    std::iota(bytes.begin(), bytes.end(), uint8_t(1));
    dev.poke(300, bytes.data(), bytes.size());
    EXPECT_EQ(dev.peek(300, 700), bytes);
    EXPECT_EQ(dev.peek(299, 1), std::vector<uint8_t>{0});
    EXPECT_EQ(dev.totalWrites(), 0u);

    auto smaller = dev.resizedCopy(1);
    EXPECT_EQ(smaller->blockCount().valueOr(0), 1u);
    EXPECT_EQ(smaller->peek(300, 212), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 212));
    auto larger = dev.resizedCopy(32);
    EXPECT_EQ(larger->peek(300, 700), bytes);
    EXPECT_EQ(larger->checksum(), dev.checksum());
}

// Faults in front of a real medium: what reaches the file is exactly what
// the faults let through.
TEST(FakeBlockDevice, FaultsInFrontOfAnImageFile)
{
    TempDir dir;
    const std::string path = makeImage(dir);
    auto medium = openBlockDevice(path, OpenMode::ReadWrite);
    ASSERT_TRUE(medium.ok());
    FakeBlockDevice dev(*medium, 512, kImageBytes / 512);
    EXPECT_EQ(dev.path(), path);
    AlignedBuffer block(512, dev.bufferAlignment());
    auto writeBlock = [&](uint64_t n, uint8_t fill) {
        std::memset(block.data(), fill, 512);
        return dev.writeAt(block.data(), 512, n * 512);
    };

    // Reads come from the file.
    ASSERT_TRUE(dev.readAt(block.data(), 512, 512).ok());
    EXPECT_EQ(block.data()[0], uint8_t(512 % 251));

    // The third write from now on and every later one fail; nothing of
    // them reaches the file.
    dev.failWritesFrom(3);
    EXPECT_TRUE(writeBlock(1, 0x11).ok());
    EXPECT_TRUE(writeBlock(2, 0x22).ok());
    EXPECT_TRUE(writeBlock(3, 0x33).error().isPosix(EIO));
    EXPECT_TRUE(writeBlock(4, 0x44).error().isPosix(EIO));
    EXPECT_EQ(dev.totalWrites(), 4u);
    EXPECT_EQ(fileBytes(path, 512, 1), std::vector<uint8_t>{0x11});
    EXPECT_EQ(fileBytes(path, 1024, 1), std::vector<uint8_t>{0x22});
    EXPECT_EQ(fileBytes(path, 1536, 1), std::vector<uint8_t>{uint8_t(1536 % 251)});
    EXPECT_EQ(fileBytes(path, 2048, 1), std::vector<uint8_t>{uint8_t(2048 % 251)});
    dev.failWritesFrom(0);

    // A block that drops its writes keeps the old bytes; its neighbours in
    // the same transfer are written.
    dev.setFault(6, BlockFault{.dropsWrites = true});
    AlignedBuffer three(1536, dev.bufferAlignment());
    std::memset(three.data(), 0x77, three.size());
    ASSERT_TRUE(dev.writeAt(three.data(), three.size(), 5 * 512).ok());
    EXPECT_EQ(fileBytes(path, 5 * 512, 1), std::vector<uint8_t>{0x77});
    EXPECT_EQ(fileBytes(path, 6 * 512, 1), std::vector<uint8_t>{uint8_t(6 * 512 % 251)});
    EXPECT_EQ(fileBytes(path, 7 * 512, 1), std::vector<uint8_t>{0x77});

    // An unreadable block fails every read that touches it.
    dev.setFault(9, BlockFault{.failingReads = -1});
    AlignedBuffer two(1024, dev.bufferAlignment());
    EXPECT_TRUE(dev.readAt(two.data(), 1024, 8 * 512).error().isPosix(EIO));
    EXPECT_TRUE(dev.readAt(two.data(), 1024, 10 * 512).ok());
    EXPECT_TRUE(dev.flush().ok());
    EXPECT_EQ(dev.flushes(), 1u);
}
