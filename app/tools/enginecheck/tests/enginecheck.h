#pragma once

// The bed of the end-to-end engine checks: korvaned started from a support
// folder of the test's own (with the real tools or stubs), the shared helper
// proxy connected to it, a loop device over an image in the test's folder,
// and a fake media list naming that loop device, so an engine can be given
// it as its medium.

#include "app/tools/engines/operationcontroller.h"
#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/mediaarbitration.h"
#include "media/tests/mediatestsupport.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"

#include <QString>

#include <optional>

#include <fcntl.h>

namespace kr::tools::test {

// Records the finish reports of an engine.
struct RecordingPane : OperationDelegate
{
    struct Finish
    {
        bool success;
        QString message;
        QString title;
        bool abortSeen;
    };
    std::vector<Finish> finishes;
    const KROperationController *engine = nullptr;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        finishes.push_back({success, message, title, engine && engine->abort()});
    }
    void reinitializeOperation() override {}
};

// Holds the daemon's answers to claims back from the media model until
// release(): the step between a claim asked for and granted stays open for
// as long as a test needs it. Every other media callback goes on at once.
// Main thread.
class HeldClaimAnswers
{
public:
    explicit HeldClaimAnswers(std::shared_ptr<media::ExtFSMediaController> model)
        : m_model(std::move(model))
    {
        KRHelperProxy::setMediaCallbackHandler([this](const std::string &op, const Value &arg) {
            if (m_holding && op == "mediaOperationDidComplete:" && arg["op"].toString() == "claim")
                m_held.emplace_back(op, arg);
            else if (auto model = m_model.lock())
                model->handleArbitrationCallback(op, arg);
        });
    }
    ~HeldClaimAnswers()
    {
        release();
        if (auto model = m_model.lock())
            media::attachDaemonArbitration(model);
    }
    bool answerHeld() const { return !m_held.empty(); }
    // Hands the held answers over; later ones go on at once.
    void release()
    {
        m_holding = false;
        auto held = std::move(m_held);
        m_held.clear();
        if (auto model = m_model.lock())
            for (const auto &[op, arg] : held)
                model->handleArbitrationCallback(op, arg);
    }

private:
    std::weak_ptr<media::ExtFSMediaController> m_model;
    bool m_holding = true;
    std::vector<std::pair<std::string, Value>> m_held;
};

class EngineCheck : public kr::test::DaemonTest
{
protected:
    void TearDown() override
    {
        if (m_launched)
            releaseHelperRootProxy();
        EXPECT_TRUE(media::test::endMediaModel(m_media)) << "a media probe still runs";
        m_loop.reset();
        DaemonTest::TearDown();
    }

    // An image of `bytes` filled with a pattern, on a loop device; false
    // (with the test skipped) when loop devices cannot be made here.
    bool makeDisk(uint64_t bytes, bool directIo = false)
    {
        const std::string image = m_root.file("disk.img");
        auto made = kr::test::runCommand("head -c " + std::to_string(bytes) + " /dev/urandom > "
                                         + kr::test::shellQuote(image));
        if (!made.ok()) {
            ADD_FAILURE() << made.err;
            return false;
        }
        kr::test::LoopOptions options;
        options.directIo = directIo;
        auto loop = kr::test::LoopDevice::attach(image, options);
        if (!loop) {
            return false;
        }
        m_loop.emplace(std::move(*loop));
        return true;
    }

    // korvaned with `tools` beside it (paths of programs to copy), reached
    // through the shared helper proxy.
    bool launch(std::initializer_list<std::string> tools)
    {
        std::vector<std::string> programs{KR_KORVANED};
        programs.insert(programs.end(), tools.begin(), tools.end());
        m_support = m_root.file("support");
        if (!makeDirectories(m_support))
            return false;
        for (const std::string &program : programs) {
            auto copied = kr::test::runCommand("cp " + kr::test::shellQuote(program) + " "
                                               + kr::test::shellQuote(m_support));
            if (!copied.ok()) {
                ADD_FAILURE() << copied.err;
                return false;
            }
        }
        if (startDaemon({}, paths::join(m_support, "korvaned")) <= 0 || !waitForSocket()) {
            ADD_FAILURE() << "korvaned did not start: " << logText();
            return false;
        }
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        const int launched
            = launchHelperWithArgs(paths::join(m_support, "korvaned"), {}, nullptr, true, config);
        if (launched != 0) {
            ADD_FAILURE() << "korvaned could not be reached: " << launched;
            return false;
        }
        m_launched = true;
        return true;
    }

    // A stub tool in the support folder.
    bool stub(const std::string &name, const std::string &script)
    {
        const std::string path = paths::join(m_support, name);
        if (!writeFileAtomic(path, "#!/bin/sh\n" + script))
            return false;
        return ::chmod(path.c_str(), 0755) == 0;
    }

    // The loop device (or its partition `partition`) as a medium of a fake
    // media list.
    media::MediaPtr medium(int partition = 0)
    {
        if (!m_media) {
            Value::Array devices{media::test::fakeDevice(
                m_loop->name(),
                250,
                1ull << 30,
                media::test::fakeDisk(m_diskContent.c_str(), m_partitions == 0))};
            for (int i = 1; i <= m_partitions; ++i)
                devices.push_back(media::test::fakeDevice(
                    paths::baseName(m_loop->partitionPath(i)),
                    uint32_t(250 + i),
                    1ull << 29,
                    media::test::fakePart("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
                    {{"parent", Value(m_loop->name())}}));
            const Value fixture = Value::dictionary({
                {"devices", Value(std::move(devices))},
                {"mounts", Value::array({})},
            });
            auto source = media::FakeDeviceSource::fromValue(fixture);
            if (!source)
                return nullptr;
            m_media = media::ExtFSMediaController::create(std::move(*source));
            pump([&] { return m_media->initialListingDone(); }, std::chrono::seconds(20));
        }
        return m_media->mediaWithBSDName(
            partition ? paths::baseName(m_loop->partitionPath(partition)) : m_loop->name());
    }

    // What the daemon's tools wrote through one node of the disk reaches
    // the disk before the test reads it through another.
    void flushDisk()
    {
        Status flushed = m_loop->flush();
        EXPECT_TRUE(flushed) << flushed.error().describe();
    }

    std::string sha256()
    {
        flushDisk();
        auto sum = kr::test::runCommand("sha256sum " + m_loop->path());
        return sum.ok() ? sum.out.substr(0, 64) : std::string();
    }

    // After a tool's end: no client holds the disk of `dev` any more (work
    // still winding down in the daemon is waited for, within `limit`), and
    // another client's claim of it is granted and given up again. Empty, or
    // what went wrong.
    std::string freeForAnotherClient(const std::string &dev,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto other = connectFrontEnd("", false);
        if (!other)
            return "no second client";
        const Value request = Value::dictionary({{"dev", dev}});
        const auto claimed = [&] {
            auto answer = other->call("isMediaClaimed:", {request}, std::chrono::seconds(20));
            return !answer || answer->toBool();
        };
        if (!pump([&] { return !claimed(); }, limit))
            return "the daemon still answers " + dev + " claimed";
        auto asked = other->call("claimMedia:", {request}, std::chrono::seconds(20));
        if (!asked || asked->toInt64(-1) != 0)
            return "another client's claim of " + dev + " was not taken";
        if (!pump(claimed, limit))
            return "another client's claim of " + dev + " was not granted";
        auto released = other->call("releaseClaimOnMedia:", {request}, std::chrono::seconds(20));
        if (!released || released->toInt64(-1) != 0)
            return "another client's claim of " + dev + " could not be given up";
        if (!pump([&] { return !claimed(); }, limit))
            return "the daemon still answers " + dev + " claimed after the other client let go";
        return {};
    }

    static bool pump(const std::function<bool()> &done, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::optional<kr::test::LoopDevice> m_loop;
    int m_partitions = 0;
    // The scheme the media list gives the whole disk.
    std::string m_diskContent = "GUID_partition_scheme";
    std::shared_ptr<media::ExtFSMediaController> m_media;
    std::string m_support;
    bool m_launched = false;
};

} // namespace kr::tools::test
