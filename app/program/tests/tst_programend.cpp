// The program's end while its media model still probes a disk: the probe
// running then finishes before the program has ended (the process's exit
// tears down libraries a probe uses), and none starts after.

#include "app/program/tests/programtest.h"
#include "media/mediaservices.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kr::app::test {
namespace {

// A probe that runs until it is let go.
class HeldProbe final : public media::ProbeRunner
{
public:
    Result<media::ProbeRun> run(const std::string &bsdName) override
    {
        std::unique_lock lock(m_mutex);
        m_runs.push_back(bsdName);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        ++m_ended;
        return Error::posix(EIO, "held probe", bsdName);
    }
    bool waitForRun()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_runs.empty(); });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Runs that returned.
    size_t ended()
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }
    size_t runs()
    {
        std::lock_guard lock(m_mutex);
        return m_runs.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_runs;
    size_t m_ended = 0;
    bool m_open = false;
};

TEST_F(ProgramTest, TheProgramEndsAfterTheMediaProbeRunningThen)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    auto media = program->mediaController();
    ASSERT_TRUE(media);
    ASSERT_TRUE(pumpUntil([&] { return !media->probePending(); }, std::chrono::seconds(60)));
    media::MediaPtr disk;
    for (const auto &medium : media->rootMedia())
        if (medium && !medium->children().empty())
            disk = medium;
    ASSERT_TRUE(disk) << "the simulated machine has no partitioned disk";
    auto probe = std::make_shared<HeldProbe>();
    media->setProbeRunner(probe);
    media->probeNewPartitions(disk);
    ASSERT_TRUE(probe->waitForRun());

    // The probe is let go only once the program's end has begun.
    std::thread release([&] {
        for (int i = 0; i < 3000 && !media->probingStopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe->open();
    });
    program->finish();
    const size_t endedBeforeTheEnd = probe->ended();
    const size_t runsBeforeTheEnd = probe->runs();
    release.join();
    EXPECT_EQ(endedBeforeTheEnd, runsBeforeTheEnd) << "a probe still ran as the program ended";
    EXPECT_GE(endedBeforeTheEnd, 1u);
    // No probe starts after the end.
    media->probeNewPartitions(disk);
    EXPECT_FALSE(media->probePending());
    EXPECT_EQ(probe->runs(), runsBeforeTheEnd);
}

} // namespace
} // namespace kr::app::test
