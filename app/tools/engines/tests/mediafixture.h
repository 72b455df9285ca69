#pragma once

// A media controller over the fake device source for engine tests: a GUID
// disk "sdz" with one partition "sdz1", an Apple-partition-map disk "sdy"
// and a larger GUID disk "sdx" with one partition "sdx1" larger than "sdz".
// Titled, the three drives go by the names the system gives them ("Source
// Disk", "Spare Disk", "Large Disk"), as real drives do, rather than by
// their device names.

#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/runloop.h"

#include <chrono>
#include <memory>

namespace kr::tools::test {

class FakeMedia
{
public:
    explicit FakeMedia(bool titled = false)
    {
        using media::test::fakeDevice;
        using media::test::fakeDisk;
        using media::test::fakePart;
        auto title = [titled](const char *name) {
            return titled ? Value::Dictionary{{"serviceName", Value(name)}} : Value::Dictionary{};
        };
        const Value fixture = Value::dictionary({
            {"devices",
             Value::array({fakeDevice("sdz",
                                      240,
                                      1ull << 30,
                                      fakeDisk("GUID_partition_scheme"),
                                      title("Source Disk")),
                           fakeDevice("sdz1",
                                      241,
                                      1ull << 29,
                                      fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                                      {{"parent", Value("sdz")}}),
                           fakeDevice("sdy",
                                      224,
                                      1ull << 30,
                                      fakeDisk("Apple_partition_scheme"),
                                      title("Spare Disk")),
                           fakeDevice("sdx",
                                      208,
                                      2ull << 30,
                                      fakeDisk("GUID_partition_scheme"),
                                      title("Large Disk")),
                           fakeDevice("sdx1",
                                      209,
                                      3ull << 29,
                                      fakePart("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
                                      {{"parent", Value("sdx")}})})},
            {"mounts", Value::array({})},
        });
        auto source = media::FakeDeviceSource::fromValue(fixture);
        EXPECT_TRUE(source.ok());
        if (!source.ok())
            return;
        controller = media::ExtFSMediaController::create(std::move(*source));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!controller->initialListingDone() && std::chrono::steady_clock::now() < deadline)
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
    }
    media::MediaPtr operator[](const std::string &name) const
    {
        return controller ? controller->mediaWithBSDName(name) : nullptr;
    }

    std::shared_ptr<media::ExtFSMediaController> controller;

private:
    // The probes still running end first: the process's exit tears down
    // what they use (the digest of a medium's identifier) under them.
    media::test::MediaModelEnd m_modelEnd{controller};
};

} // namespace kr::tools::test
