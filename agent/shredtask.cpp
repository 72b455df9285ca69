/*
 * Builds the daemon command for one erase and turns the daemon's reports into a sentence for the
 * user. The factories decide whether a task may exist, canRun() tests the mount again before a
 * run, and start() sends the dictionary from command(). While it runs, progressReport() keeps the
 * current item and the latest message apart, and progressDescription() joins them;
 * endAsyncCommand() clears both for the next run.
 */
#include "agent/shredtask.h"

#include "agent/agentchecks.h"
#include "framework/product/krapplication.h"
#include "platform/hooks.h"
#include "platform/paths.h"

#include <mutex>

namespace kr::agent {

namespace {

// A localized format with each "%@" or "%d" replaced in turn by the next
// argument.
std::string shredFormat(const char *format, const std::vector<std::string> &arguments)
{
    // "%@ of %@ blocks processed, pass %d of %d" with 10, 40, 1 and 3 gives "10 of 40 blocks
    // processed, pass 1 of 3". Arguments go in by position, so a translation has to keep their
    // order. Inserted text is not scanned again, so a file name containing "%@" comes out
    // unchanged, and placeholders beyond the last argument stay as they are.
    const std::string templ = localizedString(format);
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '%' && i + 1 < templ.size() && (templ[i + 1] == '@' || templ[i + 1] == 'd')
            && next < arguments.size()) {
            out += arguments[next++];
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

} // namespace

KRShredTask::KRShredTask(media::MediaPtr medium)
    : KRTask(std::move(medium))
{
    setFlags(tasks::TaskFlag::HighImpact | tasks::TaskFlag::TerminateAfterFinish);
}

KRShredTask::KRShredTask(std::vector<std::string> paths)
    : KRTask(std::move(paths))
{
    setFlags(tasks::TaskFlag::HighImpact | tasks::TaskFlag::TerminateAfterFinish);
}

tasks::TaskPtr KRShredTask::taskWithMedia(const media::MediaPtr &medium)
{
    if (!medium)
        return nullptr;
    // These facts are a snapshot; the mount can change while the task waits, which is why canRun()
    // asks again.
    const CheckMediumFacts facts = mediumFacts(medium);
    if (!facts.deviceWritable || facts.drobo || !facts.mounted)
        return nullptr;
    return create<KRShredTask>(medium);
}

tasks::TaskPtr KRShredTask::taskWithPaths(const std::vector<std::string> &paths)
{
    if (paths.empty())
        return nullptr;
    return create<KRShredTask>(paths);
}

void KRShredTask::registerClass()
{
    // Each controller's constructor calls this, and the flag keeps the registry from receiving the
    // class twice.
    static std::once_flag once;
    std::call_once(once, [] {
        tasks::TaskClassInfo info;
        info.className = "KRShredTask";
        info.displayName = [] { return localizedString("Secure Erase"); };
        info.iconPath = [] {
            if (auto *app = dynamic_cast<KRApplication *>(QMApp()))
                return app->pathForResource("shred", "png").value_or(std::string());
            return std::string();
        };
        info.taskWithMedia = [](const media::MediaPtr &m) { return taskWithMedia(m); };
        info.taskWithPaths = [](const std::vector<std::string> &p) { return taskWithPaths(p); };
        tasks::KRTask::registerTaskClass(std::move(info));
    });
}

std::string KRShredTask::name() const
{
    return localizedString("Secure Erase");
}

bool KRShredTask::canRun() const
{
    if (!KRTask::canRun())
        return false;
    // A task on paths has no medium and needs only the base class's consent.
    return !media() || mediumFacts(media()).mounted;
}

Value KRShredTask::command()
{
    Value command = Value::dictionary({});
    if (media()) {
        command.set("dev", media()->bsdName());
        command.set("freeSpace", mediumFacts(media()).mounted ? "YES" : "NO");
    } else {
        Value::Array list;
        // A task without paths sends an empty list, not a missing key.
        for (const std::string &path : paths().value_or(std::vector<std::string>{}))
            list.push_back(Value(path));
        command.set("fspaths", Value(std::move(list)));
        command.set("freeSpace", "NO");
    }
    // Zero means that no pattern is set. Otherwise the pass setting is replaced in the member
    // itself, so strength() reports 99 from then on.
    if (m_userPattern != 0) {
        m_strength = 99;
        command.set("data", Value(m_userPattern));
    }
    command.set("numpasses", Value(int64_t(m_strength)));
    command.set("lowpri", Value(true));
    return command;
}

bool KRShredTask::start()
{
    return startCommand("startShred:", command());
}

void KRShredTask::progressReport(const Value &progress)
{
    // A report with "fspath" only changes the item; the previous sentence stays, and the base
    // class is not told.
    if (progress.contains("fspath")) {
        m_currentItem = paths::baseName(progress["fspath"].toString());
        return;
    }
    const std::string info = progress["info"].isString() ? progress["info"].asString() : "";
    // Keeps the last block count on display during a flush.
    if (info == "flushing")
        return;
    if (info == "alloctmp") {
        m_progressMsg = localizedString("Preparing free space");
    } else {
        const auto &integers = KRIntegerFormatter();
        m_progressMsg = shredFormat(
            "%@ of %@ blocks processed, pass %d of %d",
            {integers.stringFromInteger(static_cast<long long>(progress["block"].toUInt64())),
             integers.stringFromInteger(static_cast<long long>(progress["totalBlocks"].toUInt64())),
             std::to_string(progress["pass"].toInt64()),
             std::to_string(progress["totalpasses"].toInt64())});
    }
    KRTask::progressReport(progress);
}

void KRShredTask::endAsyncCommand(const Value &result)
{
    // The base class handles the result first, while item and message are still set.
    KRTask::endAsyncCommand(result);
    m_currentItem.clear();
    m_progressMsg.clear();
}

std::string KRShredTask::progressDescription() const
{
    if (!(flags() & tasks::TaskFlag::Running))
        return {};
    // Covers the time between the start and the first report that carries a message.
    const std::string sentence
        = m_progressMsg.empty() ? localizedString("Initalizing") : m_progressMsg;
    if (!m_currentItem.empty())
        return shredFormat("%@: %@", {m_currentItem, sentence});
    return sentence;
}

} // namespace kr::agent
