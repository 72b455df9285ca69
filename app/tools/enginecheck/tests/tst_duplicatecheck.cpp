// The duplicate engine through korvaned and krdupe on a loop device.

#include "app/tools/engines/duplicatecontroller.h"
#include "enginecheck.h"

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

class DuplicateCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        if (!makeDisk(48ull << 20))
            GTEST_SKIP() << "no loop device can be made here";
    }
};

TEST_F(DuplicateCheck, DiskToAnImageIsByteForByteEqual)
{
    ASSERT_TRUE(launch({KR_KRDUPE}));
    RecordingPane pane;
    KRDuplicateController engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setDevice(medium());
    ASSERT_TRUE(engine.device());
    engine.setMediaController(m_media);
    engine.windowDidLoad();
    const std::string image = m_root.file("copy.dmg");
    engine.setTargetPath(image);
    engine.start();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 300s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].message.toStdString(),
              "'" + m_loop->name() + "' was successfully duplicated to a new disk image.");
    auto same = runCommand("cmp " + m_loop->path() + " " + shellQuote(image));
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    engine.windowWillClose(nullptr);
}

} // namespace
} // namespace kr::tools::test
