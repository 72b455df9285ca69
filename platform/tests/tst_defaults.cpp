/*
 * Exercises Defaults, which looks a key up among the stored values of a domain first and then
 * among the registered ones. The fixture points XDG_CONFIG_HOME at a new temporary folder, so each
 * test starts without files. A set or remove shows at once in the instance that made it, and
 * reaches the domain's plist file through synchronize or the destructor. The tests then check that
 * file from outside the instance: with readDomain, a second Defaults, stat or Python.
 */
#include "platform/defaults.h"
#include "platform/fileio.h"
#include "platform/plist.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// The environment variable has to be set before a test builds its first Defaults, which SetUp
// ensures. Objects local to a test body are destroyed before TearDown, so saves made by their
// destructors still land in the temporary folder and are removed with it.
class DefaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tst_defaults.XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        m_home = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        // Only the name is set here. A test that puts a file there before any save has to make the
        // folder itself.
        m_folder = m_home + "/quenmoor";
    }
    void TearDown() override
    {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(m_home);
    }

    std::string m_home;
    std::string m_folder;
};

} // namespace

TEST_F(DefaultsTest, FileLivesInThePreferencesFolder)
{
    Defaults d("com.quenmoor.Korvane");
    EXPECT_EQ(d.path(), m_folder + "/com.quenmoor.Korvane.plist");
    d.set("log_level", 3);
    ASSERT_TRUE(d.synchronize().ok());
    struct stat st;
    ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
    // The mask leaves the permission bits without the file type. Only the owner may read or write
    // the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Written as XML, and python's plistlib reads it.
    Result<std::string> text = readFileText(d.path());
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->starts_with("<?xml"));
    // Python exits with 0 only if the file holds exactly this one key with the integer 3. The
    // single quotes around the path suffice because neither the temporary name nor the domain
    // contains one.
    std::string check
        = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
          "sys.exit(0 if d == {'log_level': 3} else 1)\" '"
          + d.path() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(DefaultsTest, RegisteredValuesLieUnderStoredOnes)
{
    Defaults d("test.domain");
    d.registerDefaults({{"a", 1}, {"b", "registered"}, {"flag", true}});
    EXPECT_EQ(d.integer("a"), 1);
    EXPECT_TRUE(d.boolean("flag"));
    EXPECT_EQ(d.string("missing", "fallback"), "fallback");
    EXPECT_EQ(d.integer("b", 9), 9); // wrong type answers the fallback

    d.set("a", 2);
    EXPECT_EQ(d.integer("a"), 2);
    // The 2 was set but not yet saved. Removing it uncovers the registered 1 without a file being
    // involved.
    d.remove("a");
    EXPECT_EQ(d.integer("a"), 1);
    d.set("a", 5);
    ASSERT_TRUE(d.synchronize().ok());
    // This time the 5 is already in the file. The removal must hide it at once, and the next
    // synchronize must take it out of the file too.
    d.remove("a");
    EXPECT_EQ(d.integer("a"), 1) << "a removed key reads as its registered default";
    ASSERT_TRUE(d.synchronize().ok());
    EXPECT_EQ(d.integer("a"), 1);

    Value::Dictionary all = d.dictionaryRepresentation();
    // The combined view still shows the registered values, while the persistent domain below is
    // empty because the only stored key was removed.
    EXPECT_EQ(Value(all), Value::dictionary({{"a", 1}, {"b", "registered"}, {"flag", true}}));
    EXPECT_TRUE(d.persistentDomain().empty());
    // The registered layer is never written.
    Result<Value::Dictionary> stored = Defaults::readDomain("test.domain");
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->empty());
}

TEST_F(DefaultsTest, ValuesPersistAcrossInstances)
{
    // Mixes numbers, text, a date and raw bytes, nested in an array and a dictionary, so that a
    // type lost in the file breaks the comparison.
    const Value nested = Value::dictionary({{"list", Value::array({1, "two", 3.5})},
                                            {"when", Value::Date{1000}},
                                            {"raw", Value::data("\x01\x02")}});
    {
        Defaults d("persist");
        d.set("name", "h\u00e9llo");
        d.set("nested", nested);
        // This is 2^64 - 1, too large for a signed 64-bit integer, hence the reading through
        // toUInt64 below.
        d.set("big", std::numeric_limits<uint64_t>::max());
        // No synchronize: the destructor saves.
    }
    Defaults again("persist");
    EXPECT_EQ(again.string("name"), "h\u00e9llo");
    EXPECT_EQ(again.value("nested"), nested);
    EXPECT_EQ(again.value("big").toUInt64(), std::numeric_limits<uint64_t>::max());
}

TEST_F(DefaultsTest, ChangesFromOtherInstancesAreSeenAndKept)
{
    // Both instances exist before the file does, so what second knows about "one" cannot come from
    // its construction.
    Defaults first("shared");
    Defaults second("shared");
    first.set("one", 1);
    ASSERT_TRUE(first.synchronize().ok());
    EXPECT_EQ(second.integer("one"), 1) << "the changed file is re-read";

    // Each instance now holds a change the other has not seen. When first saves last, it must add
    // "three" to what the file holds by then; writing out only its own view would lose "two".
    second.set("two", 2);
    first.set("three", 3);
    ASSERT_TRUE(second.synchronize().ok());
    ASSERT_TRUE(first.synchronize().ok());
    Result<Value::Dictionary> stored = Defaults::readDomain("shared");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(Value(*stored), Value::dictionary({{"one", 1}, {"two", 2}, {"three", 3}}));
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing)
{
    // Processes and threads each save their own keys, one at a time; the
    // lock and the merge keep every key.
    constexpr int kProcesses = 3, kThreads = 2, kKeys = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The children are forked before this test starts its threads, so none of them copies a
        // process in which such a thread holds a lock.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed expectation in a child would not reach the parent's results, so the child
            // reports through its exit status. _exit also keeps it from running the rest of the
            // test and TearDown, which would delete the folder in use. It skips the destructor of
            // d, but each key has been synchronized by then.
            bool ok = true;
            Defaults d("busy");
            for (int k = 0; k < kKeys; ++k) {
                d.set("p" + std::to_string(p) + "." + std::to_string(k), k);
                ok &= d.synchronize().ok();
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t] {
            Defaults d("busy");
            for (int k = 0; k < kKeys; ++k) {
                d.set("t" + std::to_string(t) + "." + std::to_string(k), k);
                EXPECT_TRUE(d.synchronize().ok());
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Result<Value::Dictionary> stored = Defaults::readDomain("busy");
    ASSERT_TRUE(stored.ok());
    // Three processes and two threads with 15 keys each make 75, and no two writers share a key
    // name.
    EXPECT_EQ(stored->size(), size_t((kProcesses + kThreads) * kKeys));
    // Nothing but the file and its lock is left in the folder.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(m_folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy.plist", "busy.plist.lock"}));
}

TEST_F(DefaultsTest, SaveReplacesTheFileWhole)
{
    Defaults d("atomic");
    d.set("a", 1);
    ASSERT_TRUE(d.synchronize().ok());
    struct stat before;
    ASSERT_EQ(::stat(d.path().c_str(), &before), 0);
    // A reader holding the old file keeps reading the old contents.
    Result<UniqueFd> old = openFile(d.path(), O_RDONLY);
    ASSERT_TRUE(old.ok());
    d.set("b", std::string(10000, 'x'));
    ASSERT_TRUE(d.synchronize().ok());
    struct stat after;
    ASSERT_EQ(::stat(d.path().c_str(), &after), 0);
    // The open descriptor keeps the old inode in use, so its number cannot be given to the new
    // file. Different numbers therefore mean the file was replaced and not rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The 16 spare bytes let the read run past the old size, so a file that had grown in place
    // would show up as extra text.
    std::string oldText(size_t(before.st_size) + 16, '\0');
    Result<size_t> n = readFull(old->get(), oldText.data(), oldText.size());
    ASSERT_TRUE(n.ok());
    oldText.resize(*n);
    Result<Value> oldValue = decodePlist(oldText);
    ASSERT_TRUE(oldValue.ok());
    EXPECT_EQ(*oldValue, Value::dictionary({{"a", 1}}));
}

TEST_F(DefaultsTest, UnreadableFilesAndBadNames)
{
    ASSERT_TRUE(makeDirectories(m_folder).ok());
    ASSERT_TRUE(writeFileAtomic(m_folder + "/broken.plist", std::string("not a plist")).ok());
    // readDomain reports a file it cannot parse as an error, while a Defaults on the same domain
    // starts out empty and its next save replaces the file.
    Result<Value::Dictionary> broken = Defaults::readDomain("broken");
    EXPECT_FALSE(broken.ok());
    {
        Defaults d("broken");
        EXPECT_TRUE(d.persistentDomain().empty());
        d.set("fixed", true);
        ASSERT_TRUE(d.synchronize().ok());
    }
    broken = Defaults::readDomain("broken");
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(Value(*broken), Value::dictionary({{"fixed", true}}));

    // A domain without a file is no error, unlike one with a damaged file.
    Result<Value::Dictionary> missing = Defaults::readDomain("never.written");
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());

    for (const char *name : {"", "../escape", "a/b", ".hidden", ".."}) {
        EXPECT_FALSE(Defaults::isValidDomain(name)) << name;
        EXPECT_FALSE(Defaults::readDomain(name).ok()) << name;
        // A refused name still gives a working instance in memory; only saving fails, with EINVAL.
        Defaults d(name);
        d.set("k", 1);
        EXPECT_EQ(d.integer("k"), 1);
        Status s = d.synchronize();
        EXPECT_TRUE(s.error().isPosix(EINVAL)) << name;
        d.remove("k");
    }
    // This is where "../escape" would lead from the preferences folder.
    EXPECT_FALSE(fs::exists(m_home + "/escape.plist"));
}

TEST_F(DefaultsTest, ValuesThatCannotBeStoredKeepThePendingChange)
{
    Defaults d("refuse");
    // The empty Value inside the array makes the whole save fail. Removing that key is enough for
    // the same instance to save again.
    d.set("bad", Value::array({Value()}));
    Status s = d.synchronize();
    EXPECT_FALSE(s.ok());
    d.remove("bad");
    EXPECT_TRUE(d.synchronize().ok());
}

TEST_F(DefaultsTest, ARemovedDomainReadsAsEmptyAndItsRegisteredValuesRemain)
{
    Defaults d("com.quenmoor.Korvane2");
    d.registerDefaults({{"AIWARN", Value(true)}});
    d.set("EmailTo", Value("me@example.org"));
    d.set("AIWARN", Value(false));
    ASSERT_TRUE(d.synchronize().ok());
    ASSERT_TRUE(fs::exists(d.path()));
    // The file is removed without going through d, which must notice on its next read: the address
    // is gone, and AIWARN falls from the stored false back to the registered true.
    ASSERT_TRUE(Defaults::removePersistentDomain("com.quenmoor.Korvane2").ok());
    EXPECT_FALSE(fs::exists(d.path()));
    EXPECT_TRUE(d.value("EmailTo").isNull());
    EXPECT_TRUE(d.boolean("AIWARN"));
    // A missing domain is no error; a name that is not a domain is.
    EXPECT_TRUE(Defaults::removePersistentDomain("com.quenmoor.Korvane2").ok());
    EXPECT_FALSE(Defaults::removePersistentDomain("../escape").ok());
}
