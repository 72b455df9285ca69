// Remote tool rules: the condition table, the stamp (checked against an
// independent Python build of the same buffer), the deletion of a rule set
// that does not verify, the decisions applied a loop turn later, the
// incompatible add-on warning with a loaded shared object, and the
// constant's settings file.

#include "app/korvanecontroller.h"
#include "app/tests/apptest.h"
#include "app/tests/controllerfakes.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/versions.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <fstream>

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The tests rely on how these two sort: ignoring case, "E1DF..." comes before "F312...", so the
// Repair call is expected ahead of the Defrag call even where a rule set lists Defrag first.
const std::string kDefragID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
const std::string kRepairID = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";

// Packs a version with the major number in the top byte and a zero in the lowest, so sys(10, 6, 1)
// is 0x0A060100. Each part must stay below 256, or its high bits run into the part above it.
uint32_t sys(unsigned major, unsigned minor, unsigned bugfix)
{
    return major << 24 | minor << 16 | bugfix << 8;
}

// Gives the bytes that go into the settings as "cfgData". Passing false picks the XML form, so a
// test can show that the encoding of a set does not affect whether its stamp verifies.
Value::Data toData(const Value &value, bool binary = true)
{
    auto bytes = binary ? encodeBinaryPlist(value) : encodeXmlPlist(value);
    EXPECT_TRUE(bytes);
    return Value::Data(bytes->begin(), bytes->end());
}

// Works on its own copy of the rules and signs it with the constant in force at the time of the
// call. The stamp must come last: a rule altered afterwards no longer fits it, which is how the "a
// changed value" case is made.
Value::Dictionary stamped(Value::Dictionary rules)
{
    rules[kKRToolConfigurationStampKey]
        = Value(KRToolConfigurationStamp(rules, toolRulesConstant()));
    return rules;
}

Value rule(std::initializer_list<Value::Dictionary::value_type> entries)
{
    return Value(Value::Dictionary(entries));
}

// A controller started over fakes with `cfgData` stored.
struct RuleStart
{
    // The order of the members matters. The services hold on to the call list and the folder, and
    // the controller is built from the settings and services, so each is declared after what it
    // needs and destroyed before it.
    kr::test::TempDir dir;
    Calls calls;
    FakeServices services{calls, dir.path()};
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<RecordingController> controller;

    // Everything the controller will read is on disk before the settings object is made. An empty
    // `cfgData` leaves the key out, and an empty `context` leaves the controller with the one it
    // has by default.
    explicit RuleStart(const std::optional<Value::Data> &cfgData,
                       Value::Dictionary stored = {},
                       std::function<ToolRuleContext()> context = {})
    {
        if (cfgData)
            stored["cfgData"] = Value(*cfgData);
        if (!stored.empty()) {
            auto xml = encodeXmlPlist(Value(stored));
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before `Defaults` is constructed on the same folder.
            std::ofstream(dir.path() + "/" + kKorvaneDomain + ".plist") << *xml;
        }
        settings = std::make_shared<Defaults>(kKorvaneDomain, dir.path());
        controller = std::make_unique<RecordingController>(settings, services);
        if (context)
            controller->setToolRuleContext(context);
    }
    // Sends the two launch steps in the order an application gets them, then runs what they
    // queued. Tests still wait with pumpUntil for the window calls, since one pass need not be
    // enough for the decisions to arrive.
    void run()
    {
        controller->applicationWillFinishLaunching();
        controller->applicationDidFinishLaunching();
        pumpQueued();
    }
    // Reads the domain from the folder again instead of asking `settings`, so a deletion counts
    // only once it has reached the stored file.
    bool stored()
    {
        auto domain = Defaults::readDomain(kKorvaneDomain, dir.path());
        return domain && domain->count("cfgData");
    }
    // Keeps the calls that switch a tool or the animations, in the order they were made, and drops
    // logs and alerts. The tests use the size of this list to tell when a rule set has been
    // applied.
    Calls windowCalls() const
    {
        Calls out;
        for (const auto &c : calls)
            if (c.rfind("window.setToolEnabled", 0) == 0 || c.rfind("setMachineSupport", 0) == 0)
                out.push_back(c);
        return out;
    }
};

// Fixes the system and application versions so that the outcome does not depend on the machine
// running the test. The add-ons and the file check stay real: they look at this process and this
// disk.
ToolRuleContext contextAt(uint32_t system, const std::string &appVersion)
{
    ToolRuleContext c;
    c.systemVersion = system;
    c.applicationVersion = QMFullVersionNumberFromString(appVersion);
    c.mainBundlePath = "/opt/Korvane.app";
    c.sharedSupportPath = "/var/lib/korvane";
    c.addOns = loadedAddOns();
    c.fileExists = [](const std::string &path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0;
    };
    return c;
}

} // namespace

// Operator 1 holds when the condition is at or below the version, and -1 holds for 6 against 5 but
// not for 4. Another operator, or none, means equality. An array holds if one element equals the
// version, so an empty one never does, while an absent condition always holds.
TEST(ToolRules, ConditionsMatchByOperator)
{
    struct Case
    {
        const char *name;
        Value condition;
        Value op;
        uint32_t version;
        bool holds;
    };
    // The missing last part counts as 255, so "10.6" becomes 0x0A0600FF. 10.6.0 is 0x0A060000 and
    // falls just short of it under operator 1, while 10.6.1 is 0x0A060100 and passes.
    const Value v106("10.6");
    const std::vector<Case> cases = {
        {"absent", Value(), Value(1), 5, true},
        {"empty array", Value(Value::Array{}), Value(), 5, false},
        {"array, one equal", Value::array({Value(3), Value(5)}), Value(), 5, true},
        {"array, none equal", Value::array({Value(3), Value(4)}), Value(), 5, false},
        {"array of versions",
         Value::array({Value("3.0.1"), Value("3.0.2")}),
         Value(),
         QMFullVersionNumberFromString("3.0.2"),
         true},
        {"op 1, below", Value(4), Value(1), 5, true},
        {"op 1, equal", Value(5), Value(1), 5, true},
        {"op 1, above", Value(6), Value(1), 5, false},
        {"op -1, below", Value(4), Value(-1), 5, false},
        {"op -1, above", Value(6), Value(-1), 5, true},
        {"op 7 is equality", Value(5), Value(7), 5, true},
        {"op 7, unequal", Value(6), Value(7), 5, false},
        {"no op, unequal", Value(6), Value(), 5, false},
        {"10.6 oop 1 at 10.6.0", v106, Value(1), sys(10, 6, 0), false},
        {"10.6 oop 1 at 10.6.1", v106, Value(1), sys(10, 6, 1), true},
        {"10.6 oop 1 at 10.7.0", v106, Value(1), sys(10, 7, 0), true},
        {"ar 16 for this build", Value(16), Value(), kKRBuildArchitecture, true},
        {"ar 1 for this build", Value(1), Value(), kKRBuildArchitecture, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KRToolRuleMatches(c.condition, c.op, c.version), c.holds) << c.name;
}

TEST(ToolRules, TheStampMatchesAnIndependentBuildOfTheBuffer)
{
    KR_REQUIRE_PROGRAM("python3");
    // The keys are chosen so that byte order and case-insensitive order differ. Ignoring case
    // gives A-Other, b-addon, F3123E33...; by bytes the F key would come before "b-addon". In the
    // nested dictionary "alpha" likewise has to come before "Zeta". The values cover booleans, a
    // negative number and an array inside an array.
    const Value::Dictionary rules = {
        {kDefragID,
         rule({{"d", Value(true)},
               {"os", Value::array({Value("10.6"), Value(int64_t(17))})},
               {"oop", Value(int64_t(1))},
               {"v", Value("3.0.1")},
               {"ar", Value(int64_t(16))}})},
        {"b-addon",
         rule({{"sid", Value("haxie")},
               {"d", Value(false)},
               {"nested",
                Value::array({rule({{"Zeta", Value(true)}, {"alpha", Value("x")}}),
                              Value::array({Value(false), Value(int64_t(-3))})})}})},
        {"A-Other", Value("plain")},
    };
    // Takes the built-in constant directly, so a settings file on the machine cannot change the
    // result. The same bytes are handed to the script below.
    const ToolRulesConstant &constant = builtInToolRulesConstant();
    const std::string stamp = KRToolConfigurationStamp(rules, constant);
    // A SHA-256 digest is 32 bytes, written as two hex digits each.
    ASSERT_EQ(stamp.size(), 64u);

    kr::test::TempDir dir;
    const std::string plist = dir.path() + "/rules.plist";
    // The rules reach Python as a property list, which keeps booleans and integers apart. The
    // script needs that difference to write true as "1" rather than "True".
    auto bytes = encodeBinaryPlist(Value(rules));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFileAtomic(plist, *bytes));
    std::string hex;
    // Room for two hex digits and the terminating zero that snprintf writes.
    char two[3];
    for (uint8_t b : constant) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    // The buffer is the name of the stamp key, then each key followed by its value without
    // separators, then the constant. The stamp's own entry is skipped, so a set can be checked
    // with its stamp in place. The script tests for bool before int because a Python bool is also
    // an int.
    const std::string script = R"PY(
import hashlib, plistlib, sys
stamp_key, path, constant = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
def ser(v, out):
    if isinstance(v, list):
        for x in v: ser(x, out)
    elif isinstance(v, dict):
        for k in sorted(v, key=str.casefold):
            out += k.encode(); ser(v[k], out)
    elif isinstance(v, bool):
        out += b"1" if v else b"0"
    elif isinstance(v, int):
        out += str(v).encode()
    else:
        out += str(v).encode()
rules = plistlib.load(open(path, "rb"))
buf = bytearray(stamp_key.encode())
for k in sorted(rules, key=str.casefold):
    if k == stamp_key: continue
    buf += k.encode(); ser(rules[k], buf)
buf += constant
print(hashlib.sha256(bytes(buf)).hexdigest())
)PY";
    const std::string scriptPath = dir.path() + "/stamp.py";
    ASSERT_TRUE(writeFileAtomic(scriptPath, script));
    // The order of the arguments must match sys.argv in the script: stamp key, rules file,
    // constant. The constant is plain hex digits and needs no quoting.
    auto result = kr::test::runCommand("python3 " + kr::test::shellQuote(scriptPath) + " "
                                       + kr::test::shellQuote(kKRToolConfigurationStampKey) + " "
                                       + kr::test::shellQuote(plist) + " " + hex);
    ASSERT_TRUE(result.ok()) << result.err;
    // Python's print ends the digest with a newline.
    EXPECT_EQ(result.out, stamp + "\n");
}

TEST(ToolRules, AStampedSetAppliesAndAnyOtherIsDeleted)
{
    const Value::Dictionary good
        = stamped({{kDefragID, rule({{"d", Value(true)}})}, {kRepairID, rule({})}});
    // The copy keeps the stamp of the original, so the only thing wrong with this set is the rule
    // changed on the next line.
    Value::Dictionary changed = good;
    changed[kRepairID] = rule({{"d", Value(true)}});
    struct Case
    {
        const char *name;
        Value::Data data;
        bool applies;
    };
    // The refused sets fail in different ways: a stamp for other contents, no rules beside the
    // stamp, no stamp, a list where a dictionary belongs, and bytes that do not decode. All of
    // them must end the same way, with nothing applied and the stored data gone.
    const std::vector<Case> cases = {
        {"stamped", toData(Value(good)), true},
        {"stamped, XML form", toData(Value(good), false), true},
        {"a changed value", toData(Value(changed)), false},
        {"the stamp alone",
         toData(Value(Value::Dictionary{
             {kKRToolConfigurationStampKey, good.at(kKRToolConfigurationStampKey)}})),
         false},
        {"not a dictionary", toData(Value::array({Value(kDefragID)})), false},
        {"no stamp",
         toData(Value(
             Value::Dictionary{{kDefragID, rule({{"d", Value(true)}})}, {kRepairID, rule({})}})),
         false},
        {"not a property list", Value::Data{'x', 'y'}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RuleStart s(c.data);
        s.run();
        if (c.applies) {
            // One call is due for each of the two rules. A rule with "d" and no conditions
            // disables its tool, and an empty rule enables it.
            ASSERT_TRUE(pumpUntil([&] { return s.windowCalls().size() == 2; }));
            // In case-insensitive order: E1DF... before F312....
            EXPECT_EQ(s.windowCalls(),
                      (Calls{"window.setToolEnabled " + kRepairID + " YES",
                             "window.setToolEnabled " + kDefragID + " NO"}));
            EXPECT_TRUE(s.stored());
        } else {
            // A refused set must not switch a tool in either direction, so even the enabling call
            // that the empty Repair rule would cause has to be absent.
            EXPECT_TRUE(s.windowCalls().empty());
            EXPECT_FALSE(s.stored());
        }
    }
}

TEST(ToolRules, DecisionsTakeEffectALoopTurnLater)
{
    // Each rule asks to disable with "d", so whether its tool ends up off depends on the
    // conditions alone. When one condition fails, the rule enables the tool instead of leaving it
    // as it was.
    const Value::Dictionary rules = stamped({
        {kDefragID, rule({{"d", Value(true)}, {"v", Value("3.0.1")}, {"ar", Value(int64_t(16))}})},
        {kRepairID, rule({{"d", Value(true)}, {"ar", Value(int64_t(1))}})},
        {kKRAnimationsRuleKey, rule({{"d", Value(true)}, {"os", Value("6.1")}, {"oop", Value(1)}})},
    });
    RuleStart s(toData(Value(rules)), {}, [] { return contextAt(sys(6, 1, 0), "3.0.1"); });
    // The launch steps are called directly because run() also pumps the queue, which could carry
    // out the decisions before the check that nothing has happened yet.
    s.controller->applicationWillFinishLaunching();
    s.controller->applicationDidFinishLaunching();
    // Nothing yet: the decisions wait for the main loop.
    EXPECT_TRUE(s.windowCalls().empty());
    ASSERT_TRUE(pumpUntil([&] { return s.windowCalls().size() == 3; }));
    // 6.1 with a missing fourth part counts 255: at 6.1.0 the animations
    // rule does not hold, so it enables. The repair rule's "ar" 1 never
    // holds in this build.
    EXPECT_EQ(s.windowCalls(),
              (Calls{"setMachineSupportsAnimation YES",
                     "window.setToolEnabled " + kRepairID + " YES",
                     "window.setToolEnabled " + kDefragID + " NO"}));

    // Both outcomes turn round with the newer versions. 6.2.0 is 0x06020000, above 0x060100FF, so
    // the animations rule now holds and disables them. Application 3.0.2 no longer equals "3.0.1",
    // so Defrag is enabled.
    RuleStart later(toData(Value(rules)), {}, [] { return contextAt(sys(6, 2, 0), "3.0.2"); });
    later.run();
    ASSERT_TRUE(pumpUntil([&] { return later.windowCalls().size() == 3; }));
    EXPECT_EQ(later.windowCalls(),
              (Calls{"setMachineSupportsAnimation NO",
                     "window.setToolEnabled " + kRepairID + " YES",
                     "window.setToolEnabled " + kDefragID + " YES"}));
}

namespace {

// The test add-on, loaded for the life of the test.
struct LoadedAddOnLibrary
{
    // RTLD_NOW resolves the symbols at once, so a broken library shows up as a null handle here
    // and not later in the test. RTLD_LOCAL keeps its symbols from being used to resolve those of
    // other libraries.
    LoadedAddOnLibrary() { handle = ::dlopen(KR_ADDON, RTLD_NOW | RTLD_LOCAL); }
    ~LoadedAddOnLibrary()
    {
        if (handle)
            ::dlclose(handle);
    }
    void *handle = nullptr;
};

// Entries in `extra` replace the defaults of the same name, so passing "v" as 2.6 overrides 2.5.
// The stamp is made after the merge. The empty Repair rule causes one window call, which tells a
// test that the set has been applied even when the add-on rule does nothing visible.
Value::Dictionary addOnRules(std::initializer_list<Value::Dictionary::value_type> extra)
{
    Value::Dictionary r = {{"sid", Value("haxie")}, {"d", Value(true)}, {"v", Value("2.5")}};
    for (const auto &e : extra)
        r[e.first] = e.second;
    return stamped({{"libkraddon.so.2", Value(r)}, {kRepairID, rule({})}});
}

} // namespace

TEST(ToolRules, ALoadedAddOnIsFoundByItsSonameWithItsVersion)
{
    LoadedAddOnLibrary lib;
    ASSERT_TRUE(lib.handle) << ::dlerror();
    // The key carries only the major version. The full version and the real file name come from
    // the library that is loaded, which is why the warnings speak of libkraddon.so.2.5.
    auto addOn = addOnForKey("libkraddon.so.2", loadedAddOns());
    ASSERT_TRUE(addOn);
    EXPECT_EQ(addOn->version, "2.5");
    EXPECT_EQ(paths::baseName(addOn->realPath), "libkraddon.so.2.5");
    // By its path as well.
    EXPECT_TRUE(addOnForKey(KR_ADDON, loadedAddOns()));
}

// Only a matching rule with "ca" set offers to continue. Without it, or with it false, Quit is the
// single button. Answer 1 ends the application and -1 goes on. Where no alert is due the answer is
// still 1, so an alert shown by mistake would also show up as a termination.
TEST(ToolRules, AnIncompatibleAddOnWarnsAndEndsOrContinues)
{
    LoadedAddOnLibrary lib;
    ASSERT_TRUE(lib.handle) << ::dlerror();
    const std::string message
        = "\"libkraddon.so.2.5\" has known stability issues and is incompatible with Korvane. "
          "Please check with the vendor for an update, or disable it.";
    struct Case
    {
        const char *name;
        Value::Dictionary rules;
        Value::Dictionary stored;
        int answer;
        std::string alert; // "" none
        bool terminates;
        bool ignoredLine;
    };
    const std::string quitOnly = "alert Application Incompatibility [Quit] " + message;
    const std::string withContinue
        = "alert Application Incompatibility [Quit|Continue Launch] " + message
          + "\n\nIf you choose to continue using Korvane with this unstable application, "
            "libkraddon.so.2.5 may crash both itself and Korvane.";
    const std::vector<Case> cases = {
        {"no ca", addOnRules({}), {}, 1, quitOnly, true, false},
        {"ca NO", addOnRules({{"ca", Value(false)}}), {}, 1, quitOnly, true, false},
        {"ca YES, quit", addOnRules({{"ca", Value(true)}}), {}, 1, withContinue, true, false},
        {"ca YES, continue", addOnRules({{"ca", Value(true)}}), {}, -1, withContinue, false, false},
        {"ca YES, AIWARN NO",
         addOnRules({{"ca", Value(true)}}),
         {{"AIWARN", Value(false)}},
         1,
         "",
         false,
         true},
        {"another version", addOnRules({{"v", Value("2.6")}}), {}, 1, "", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RuleStart s(toData(Value(c.rules)), c.stored);
        // The answer has to be in place before run(), because the alert may already come up while
        // the queue is pumped there.
        s.services.alertAnswer = c.answer;
        s.run();
        // The one call expected is for Repair. Pumping once more afterwards gives a warning queued
        // behind it the chance to appear before the checks.
        ASSERT_TRUE(pumpUntil([&] { return s.windowCalls().size() == 1; }));
        pumpQueued();
        // The std::string makes this a comparison of the text, not of two pointers. Turning the
        // warning off through AIWARN does not spare the add-on from the rule: it is still logged
        // as matched.
        const bool disabled = c.name != std::string("another version");
        EXPECT_EQ(contains(s.calls, "KRLog [[ libkraddon.so.2.5 ]]"), disabled);
        if (c.alert.empty()) {
            for (const auto &call : s.calls)
                EXPECT_NE(call.rfind("alert", 0), 0u) << call;
        } else {
            EXPECT_TRUE(contains(s.calls, c.alert)) << ::testing::PrintToString(s.calls);
        }
        EXPECT_EQ(s.services.terminated, c.terminates);
        EXPECT_EQ(
            contains(s.calls, "KRLog \"libkraddon.so.2.5\" AI warning ignored (automatically)."),
            c.ignoredLine);
        if (std::string(c.name) == "ca YES, continue") {
            // Continuing is not asked again.
            s.calls.clear();
            // The calls were cleared first, so the wait below sees the new window call and not the
            // one from launch. Applying the same rules again must not bring the alert back.
            s.controller->setTools();
            ASSERT_TRUE(pumpUntil([&] { return s.windowCalls().size() == 1; }));
            pumpQueued();
            for (const auto &call : s.calls)
                EXPECT_NE(call.rfind("alert", 0), 0u) << call;
            EXPECT_FALSE(s.services.terminated);
        }
    }
}

// The rule has no version condition, so nothing but the key can keep it from taking effect. The
// three keys are an identifier in bundle style, a library that exists on disk but is not loaded,
// and a name that is not loaded at all.
TEST(ToolRules, AddOnRulesWithoutEffect)
{
    kr::test::TempDir dir;
    // A copy of the add-on on disk that this process has not loaded.
    const std::string unloaded = dir.path() + "/libother.so.2.5";
    ASSERT_TRUE(
        kr::test::runCommand(std::string("cp ") + KR_ADDON + " " + kr::test::shellQuote(unloaded))
            .ok());
    const Value addOn = rule({{"sid", Value("haxie")}, {"d", Value(true)}});
    for (const std::string &key :
         {std::string("com.apple.Example"), unloaded, std::string("libnothere.so.1")}) {
        SCOPED_TRACE(key);
        RuleStart s(toData(Value(stamped({{key, addOn}, {kRepairID, rule({})}}))));
        s.run();
        // Waiting for the Repair call proves that the set was accepted, so the silence checked
        // below comes from the add-on key and not from a refused stamp.
        ASSERT_TRUE(pumpUntil([&] { return s.windowCalls().size() == 1; }));
        pumpQueued();
        for (const auto &call : s.calls) {
            EXPECT_NE(call.rfind("alert", 0), 0u) << call;
            EXPECT_NE(call.rfind("KRLog [[", 0), 0u) << call;
        }
        EXPECT_FALSE(s.services.terminated);
    }
}

// The file counts only if root owns it and its mode is strict enough: 0644 is accepted, 0666 is
// not. In both refused cases the built-in constant is used again. The constant is read afresh on
// each call, as its changing results within one process show.
TEST(ToolRules, ARootOwnedConstantFileChangesTheStampAnOpenOneIsIgnored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the settings file must belong to root";
    kr::test::TempDir root;
    ::setenv("KORVANE_ROOT", root.path().c_str(), 1);
    // This must follow the setting of KORVANE_ROOT, so that the folder made here lies in the
    // temporary directory and not in the real system settings.
    const std::string folder = paths::systemSettingsFolder();
    ASSERT_TRUE(makeDirectories(folder));
    Value::Data constant(128, 0x5a);
    auto bytes = encodeXmlPlist(Value(Value::Dictionary{{"ToolRulesConstant", Value(constant)}}));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFileAtomic(toolRulesSettingsPath(), *bytes, 0644));
    const Value::Dictionary rules = {{kDefragID, rule({{"d", Value(true)}})}};
    const ToolRulesConstant fromFile = toolRulesConstant();
    EXPECT_EQ(Value::Data(fromFile.begin(), fromFile.end()), constant);
    // The rules are the same on both sides, so the difference comes from the constant alone. A set
    // stamped with one constant does not verify under the other.
    EXPECT_NE(KRToolConfigurationStamp(rules, fromFile),
              KRToolConfigurationStamp(rules, builtInToolRulesConstant()));
    ASSERT_EQ(::chmod(toolRulesSettingsPath().c_str(), 0666), 0);
    EXPECT_EQ(toolRulesConstant(), builtInToolRulesConstant());
    // The mode is made strict again first, so that the foreign owner set on the next line is the
    // only reason left to refuse the file.
    ASSERT_EQ(::chmod(toolRulesSettingsPath().c_str(), 0640), 0);
    ASSERT_EQ(::chown(toolRulesSettingsPath().c_str(), 1000, 0), 0);
    EXPECT_EQ(toolRulesConstant(), builtInToolRulesConstant());
    ::unsetenv("KORVANE_ROOT");
}
