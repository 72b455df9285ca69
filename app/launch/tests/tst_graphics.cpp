// The graphics capability: which machines get the animated interface and
// the layer effects, the log line, the observable keys and the one alert
// for an animated menu the machine cannot run.

#include "launchtest.h"
#include "tests/support/tempdir.h"
#include "uikit/viewanimation.h"

#include <QSignalSpy>

namespace kr::app::test {

namespace {

// Video memory is counted in bytes, while the machine tree takes its memory in KiB: 64 MiB is 64 *
// kMiB in the first case and 64 * 1024 in the second.
constexpr uint64_t kMiB = 1048576;

// Describes an accelerated card. Rows without acceleration spell out the structure themselves, in
// the order accelerated, fragment programs, video memory.
GraphicsCapability accelerated(uint64_t videoMemory, bool fragmentPrograms = true)
{
    return {true, fragmentPrograms, videoMemory};
}

// One simulated machine with its settings: the machine's files lie in dir/machine, the settings
// domain in dir itself. The environment's callback holds `this`, so an object must stay where it
// was built. `dir` comes first and is destroyed last, after the members that use its path.
struct GraphicsStart
{
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<QuietEnvironment> quiet;
    // Shared with the environment, so a test can change the capability after construction and read
    // the number of probes afterwards.
    std::shared_ptr<FakeGraphicsProbe> probe = std::make_shared<FakeGraphicsProbe>();
    // Keeps each call in order, so a test sees how often the switch was set as well as its value.
    std::vector<bool> rich;

    // The default of 512 MiB is exactly the least memory with which animations are supported.
    explicit GraphicsStart(uint64_t memoryKiB = 512 * 1024)
    {
        makeMachineTree(dir.path() + "/machine", memoryKiB);
        settings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.path());
        quiet = std::make_unique<QuietEnvironment>(dir.path() + "/machine");
        quiet->env.graphics = probe;
        quiet->env.setRichGraphics = [this](bool on) { rich.push_back(on); };
    }
    // Builds a new LaunchChecks over the same environment and settings, which stands for another
    // start of the application. Change the environment before calling it.
    std::unique_ptr<LaunchChecks> checks()
    {
        return std::make_unique<LaunchChecks>(quiet->env, settings);
    }
};

} // namespace

TEST(Graphics, MemoryAndVideoMemoryDecideAnimationsAndRichEffects)
{
    struct Row
    {
        const char *what;
        uint64_t memoryKiB;
        GraphicsCapability graphics;
        bool animations;
        bool rich;
    };
    // Animations need acceleration, fragment programs, 512 MiB of memory and 32 MiB of video
    // memory; rich effects need 64 MiB of video memory on top of that. The limits themselves are
    // enough: 67108864 bytes turn the effects on and 67108863 do not. The last row has 4294967296
    // bytes, which a 32-bit count would wrap to 0.
    const Row rows[] = {
        {"512 MiB, fragment programs, 32 MiB", 512 * 1024, accelerated(32 * kMiB), true, false},
        {"64 MiB of video memory", 512 * 1024, accelerated(64 * kMiB), true, true},
        {"just under 64 MiB", 512 * 1024, accelerated(64 * kMiB - 1), true, false},
        {"just under 32 MiB", 512 * 1024, accelerated(32 * kMiB - 1), false, false},
        {"511 MiB of memory", 511 * 1024, accelerated(64 * kMiB), false, false},
        {"no fragment programs", 512 * 1024, accelerated(64 * kMiB, false), false, false},
        {"no acceleration", 512 * 1024, {false, true, 256 * kMiB}, false, false},
        {"4 GiB of video memory", 8 << 20, accelerated(4096 * kMiB), true, true},
    };
    for (const Row &row : rows) {
        GraphicsStart s(row.memoryKiB);
        s.probe->capability = row.graphics;
        auto checks = s.checks();
        EXPECT_EQ(checks->initializeAnimations(false), row.animations) << row.what;
        EXPECT_EQ(checks->animation().machineSupportsAnimation(), row.animations) << row.what;
        EXPECT_EQ(checks->richEffectsAvailable(), row.rich) << row.what;
        // The switch is set exactly once, and also when the answer is false.
        EXPECT_EQ(s.rich, std::vector<bool>{row.rich}) << row.what;
        // The card is probed once although several answers are read, so the later getters use the
        // kept finding.
        EXPECT_EQ(s.probe->probes, 1) << row.what;
        // The decision function takes bytes, hence the factor 1024: 511 MiB becomes 535822336,
        // below the 536870912 that are needed. It has to agree with what the full start-up path
        // answered above.
        const AnimationDecision decision
            = decideAnimations(uint64_t(row.memoryKiB) * 1024, row.graphics);
        EXPECT_EQ(decision.animationsSupported, row.animations) << row.what;
        EXPECT_EQ(decision.richEffects, row.rich) << row.what;
    }
}

TEST(Graphics, TheFindingsGoToTheDaemonLogAtLevelZero)
{
    struct Row
    {
        GraphicsCapability graphics;
        const char *line;
    };
    // Core Image counts as hardware only with both acceleration and fragment programs. Without
    // acceleration the memory is logged as 0MB even though the probe gave 64 MiB. Sizes are cut
    // down to whole megabytes: 3 * kMiB / 2 is 1572864 bytes, or 1.5, and is logged as 1MB. The
    // leading 0 is the log level.
    const Row rows[] = {
        {accelerated(64 * kMiB),
         "0 Quartz Extreme: Supported, Core Image: Hardware Accelerated, Total VRAM: 64MB"},
        {accelerated(96 * kMiB, false),
         "0 Quartz Extreme: Supported, Core Image: Software, Total VRAM: 96MB"},
        {{false, true, 64 * kMiB},
         "0 Quartz Extreme: Not supported, Core Image: Software, Total VRAM: 0MB"},
        {accelerated(3 * kMiB / 2),
         "0 Quartz Extreme: Supported, Core Image: Hardware Accelerated, Total VRAM: 1MB"},
    };
    for (const Row &row : rows) {
        GraphicsStart s;
        s.probe->capability = row.graphics;
        s.checks()->initializeAnimations(false);
        // Comparing the whole list also shows that nothing else is logged.
        EXPECT_EQ(s.quiet->daemonLines, std::vector<std::string>{row.line});
    }
}

TEST(Graphics, TheAnimationKeysFollowTheMachineAndTheSettings)
{
    GraphicsStart s;
    s.settings->set("DisplayAnimations", Value(true));
    s.settings->set("UseAnimatedMenu", Value(false));
    auto checks = s.checks();
    AnimationCapability &keys = checks->animation();
    // The spies are attached before the first change, and their counts add up over the whole test.
    QSignalSpy supported(&keys, &AnimationCapability::machineSupportsAnimationChanged);
    QSignalSpy menu(&keys, &AnimationCapability::showAnimatedMenuChanged);
    QSignalSpy tools(&keys, &AnimationCapability::showToolAnimationsChanged);
    QSignalSpy description(&keys, &AnimationCapability::machineSupportsAnimationDescriptionChanged);
    // The machine counts as unable until told otherwise, so a setting that is on has no effect
    // yet.
    EXPECT_FALSE(keys.showToolAnimations());
    EXPECT_EQ(keys.machineSupportsAnimationDescription().toStdString(),
              "This option is not available because your computer does not meet the necessary "
              "requirements to use the animated interface.");

    keys.setMachineSupportsAnimation(true);
    EXPECT_EQ(supported.count(), 1);
    // The menu key is announced although its value stays false here: the signal means that it
    // should be read again, not that it differs.
    EXPECT_EQ(menu.count(), 1);
    EXPECT_EQ(tools.count(), 1);
    EXPECT_EQ(description.count(), 1);
    // "DisplayAnimations" alone runs the tools' animations, not the menu's.
    EXPECT_TRUE(keys.showToolAnimations());
    EXPECT_FALSE(keys.showAnimatedMenu());
    // The user interface library has its own switch for the animated menu, and it has to follow
    // the key at each step.
    EXPECT_FALSE(ui::showAnimatedMenu());
    // Read by name through Qt's property system, which has to give the same text as the getter.
    EXPECT_EQ(keys.property("machineSupportsAnimationDescription").toString().toStdString(),
              "If your computer has a minimal amount of memory or CPU speed, disable this "
              "preference.");
    // The same value again announces nothing.
    keys.setMachineSupportsAnimation(true);
    EXPECT_EQ(supported.count(), 1);
    EXPECT_EQ(menu.count(), 1);

    // The menu setting switches the animated menu on, and it is announced.
    s.settings->set("UseAnimatedMenu", Value(true));
    // The keys are told by name which setting changed, after the new value has been stored.
    keys.settingChanged("UseAnimatedMenu");
    EXPECT_EQ(menu.count(), 2);
    EXPECT_TRUE(keys.showAnimatedMenu());
    EXPECT_TRUE(ui::showAnimatedMenu());
    s.settings->set("DisplayAnimations", Value(false));
    keys.settingChanged("DisplayAnimations");
    // Tool animations run when either setting is on: "DisplayAnimations" is now false, but
    // "UseAnimatedMenu" is still true.
    EXPECT_TRUE(keys.showToolAnimations());

    // The machine outranks both settings. This also turns the library's switch off again, which
    // would otherwise stay on for later tests.
    keys.setMachineSupportsAnimation(false);
    EXPECT_FALSE(keys.showAnimatedMenu());
    EXPECT_FALSE(keys.showToolAnimations());
    EXPECT_FALSE(ui::showAnimatedMenu());
    EXPECT_EQ(supported.count(), 2);
    // The signal carries the new value as its first argument.
    EXPECT_EQ(supported.last().at(0).toBool(), false);
}

TEST(Graphics, AnAnimatedMenuTheMachineCannotRunIsTurnedOffAfterOneAlert)
{
    struct Row
    {
        const char *what;
        uint64_t memoryKiB;
        bool limited;
        const char *title;
        const char *message;
    };
    // The text depends on what is to blame. In the limited system, 512 MiB would be enough, so the
    // DVD's system is named; with 256 MiB the computer itself falls short and gets the ordinary
    // message. Outside the limited system the ordinary message is used even with 4 GiB.
    const Row rows[] = {
        {"no acceleration",
         4 << 20,
         false,
         "Computer Requirements Not Met",
         "Your computer does not meet the necessary requirements to use the default interface. "
         "The static interface will be used instead."},
        {"limited system with 512 MiB",
         512 * 1024,
         true,
         "Korvane DVD Information",
         "The Korvane DVD contains a limited version of Linux which does not contain the "
         "necessary support to run the default Korvane interface. The static interface will be "
         "used instead."},
        {"limited system with less",
         256 * 1024,
         true,
         "Computer Requirements Not Met",
         "Your computer does not meet the necessary requirements to use the default interface. "
         "The static interface will be used instead."},
    };
    for (const Row &row : rows) {
        GraphicsStart s(row.memoryKiB);
        s.probe->capability = {false, false, 0};
        s.settings->set("UseAnimatedMenu", Value(true));
        // Writes the setting to disk as true, so the false read back later can only come from the
        // check.
        ASSERT_TRUE(s.settings->synchronize().ok());
        // The real alert, answered through its button.
        s.quiet->env.alert = LaunchEnvironment::system({}).alert;
        {
            // Lives only inside this block, so it is gone before the second start and cannot
            // answer an alert there.
            AlertAnswerer answerer({"OK"});
            s.checks()->initializeAnimations(row.limited);
            ASSERT_EQ(answerer.seen.size(), 1u) << row.what;
            EXPECT_EQ(answerer.seen[0].title, row.title) << row.what;
            EXPECT_EQ(answerer.seen[0].message, row.message) << row.what;
            EXPECT_EQ(answerer.seen[0].buttons, std::vector<std::string>{"OK"}) << row.what;
        }
        // Reads the stored domain afresh and not through `settings`, which shows that the change
        // reached the disk.
        const auto stored = Defaults::readDomain("com.quenmoor.Korvane2", s.dir.path());
        ASSERT_TRUE(stored.ok());
        ASSERT_TRUE(stored->count("UseAnimatedMenu")) << row.what;
        EXPECT_FALSE(stored->at("UseAnimatedMenu").toBool()) << row.what;

        // The next start shows nothing.
        std::vector<SeenAlert> later;
        s.quiet->env.alert = [&later](gui::AlertStyle,
                                      const std::string &title,
                                      const std::string &message,
                                      const gui::AlertButtons &) {
            later.push_back({title, message, {}});
            return 1;
        };
        // A new start over the same settings: the menu is now off, so there is nothing left to
        // turn off or to announce.
        s.checks()->initializeAnimations(row.limited);
        EXPECT_TRUE(later.empty()) << row.what;
    }
}

TEST(Graphics, AMachineThatRunsTheAnimatedMenuKeepsItWithoutAnAlert)
{
    GraphicsStart s;
    s.probe->capability = accelerated(64 * kMiB);
    s.settings->set("UseAnimatedMenu", Value(true));
    auto checks = s.checks();
    EXPECT_TRUE(checks->initializeAnimations(false));
    EXPECT_TRUE(s.quiet->alerts.empty());
    EXPECT_TRUE(s.settings->boolean("UseAnimatedMenu"));
    EXPECT_TRUE(checks->animation().showAnimatedMenu());
    EXPECT_TRUE(ui::showAnimatedMenu());
    // Switches the library's animated menu off again, since it is shared by the whole program and
    // would carry over into other tests.
    checks->animation().setMachineSupportsAnimation(false);
}

TEST(Graphics, TheOpenGLProbeAnswersWithoutADisplay)
{
    // The offscreen platform has no accelerated renderer: the probe answers
    // no acceleration and no video memory rather than failing.
    OpenGLGraphicsProbe probe([] { return uint64_t(128 * kMiB); });
    const GraphicsCapability found = probe.probe();
    // On a machine that does offer an accelerated renderer there is no fixed amount to expect, so
    // only the case without one is checked. There the 128 MiB from the callback must not show up
    // in the answer.
    if (!found.accelerated) {
        EXPECT_EQ(found.videoMemory, 0u);
    }
    // The decision rests on the renderer's name. "Mesa" alone settles nothing: it begins both a
    // software name here and a hardware name in the next list.
    for (const char *software : {"llvmpipe (LLVM 15.0.6, 256 bits)",
                                 "softpipe",
                                 "",
                                 "Mesa OffScreen (Software Rasterizer)"})
        EXPECT_TRUE(OpenGLGraphicsProbe::isSoftwareRenderer(software)) << software;
    for (const char *hardware : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
                                 "NVIDIA GeForce GTX 1060/PCIe/SSE2",
                                 "AMD Radeon RX 580 (radeonsi)"})
        EXPECT_FALSE(OpenGLGraphicsProbe::isSoftwareRenderer(hardware)) << hardware;
}

} // namespace kr::app::test
