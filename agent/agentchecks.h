#pragma once

// The agent's checks, which its scheduler creates per medium and runs while
// the user is idle: the fragmentation status of an HFS+ volume, a surface
// scan of a whole drive that continues where it stopped, the consistency
// check of an HFS+ volume and a check of the preference files of the
// startup volume and the user's folders. Each runs one daemon command,
// turns what it learns into leveled messages and reschedules itself.
//
// Threads: main thread, like the task framework.

#include "agent/tasks/scheduledtask.h"

#include <functional>
#include <optional>
#include <string>

namespace kr::agent {

// What the checks need to know of a medium.
struct CheckMediumFacts
{
    std::string displayName;
    bool solidState = false;
    bool writable = false;       // the volume while mounted, else the device
    bool deviceWritable = false; // the device
    bool privateFileSystem = false;
    bool hfs = false;
    bool drobo = false;
    bool whole = false;
    bool mounted = false;
    uint32_t transportType = 0;
    std::optional<std::string> mountPoint;
    uint64_t fsBlockCount = 0;
    uint64_t devBlockCount = 0;
    uint32_t devBlockSize = 0;
    uint64_t size = 0;
    uint64_t availableSize = 0;
};
// The facts of a medium: read from the medium unless a reader was installed
// (tests); none brings the medium's own back.
CheckMediumFacts mediumFacts(const media::MediaPtr &medium);
void setMediumFactsReader(std::function<CheckMediumFacts(const media::MediaPtr &)> reader);

// The name of the installed application whose identifier is `identifier`:
// the main application's bundle when it has that identifier, else the
// "Name=" of a desktop entry "<identifier>.desktop" in the XDG data folders.
// Tests may install their own look-up; none restores this one.
std::optional<std::string> applicationNameForIdentifier(const std::string &identifier);
void setApplicationNameLookup(
    std::function<std::optional<std::string>(const std::string &)> lookup);

// The folders whose preference files are checked: the user's configuration
// folder ($XDG_CONFIG_HOME, else ~/.config) and the startup volume's
// system-wide one (<mount point>/etc/xdg).
std::vector<std::string> preferenceFolders(const std::string &startupMountPoint);

// Registers the four checks in the task registry (once per process).
void registerAgentChecks();

// The base of the agent's checks. Stopping aborts the daemon command at
// once ("dieNow") and completes the suspension or termination without
// waiting; no new command starts before the daemon's own cancel or end of
// the stopped one has arrived, which then changes nothing.
class KRAgentTask : public tasks::KRScheduledTask
{
public:
    std::string className() const override { return "KRAgentTask"; }
    bool isHighImpact() const { return flags() & tasks::TaskFlag::HighImpact; }
    double runInterval() const override { return 604800; }
    // The main application's tool that deals with the finding; "" for none.
    virtual std::string toolID() const { return {}; }

    void stop() override;
    bool start() final;

    void commandDidCancel(const Value &result) final;
    void endAsyncCommand(const Value &result) final;
    void progressReport(const Value &progress) final;

    // Whether the daemon's end of a stopped command is still awaited.
    bool awaitingStoppedCommand() const { return m_awaitingStopped; }

protected:
    using KRScheduledTask::KRScheduledTask;
    // Issues the check's command.
    virtual bool issueCommand() = 0;
    // The daemon's callbacks of the current command.
    virtual void checkDidCancel(const Value &result) { KRScheduledTask::commandDidCancel(result); }
    virtual void checkDidEnd(const Value &result) { KRScheduledTask::endAsyncCommand(result); }
    virtual void checkProgress(const Value &progress) { KRScheduledTask::progressReport(progress); }
    CheckMediumFacts facts() const { return mediumFacts(media()); }

private:
    bool m_awaitingStopped = false;
    bool m_deferredStart = false;
    bool m_selfCancel = false;
};

class KRAgentFragStatusTask : public KRAgentTask
{
public:
    static constexpr const char *kToolID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
    static tasks::TaskPtr taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRAgentFragStatusTask"; }
    std::string name() const override { return "Fragmentation Status"; }
    std::string toolID() const override { return kToolID; }
    bool canRun() const override;

protected:
    friend class tasks::KRTask;
    using KRAgentTask::KRAgentTask;
    bool issueCommand() override;
    void checkProgress(const Value &progress) override;
};

class KRAgentScanTask : public KRAgentTask
{
public:
    static constexpr const char *kToolID = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
    static tasks::TaskPtr taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRAgentScanTask"; }
    std::string name() const override { return "Physical Drive Check"; }
    std::string toolID() const override { return kToolID; }
    bool canRun() const override;
    double runInterval() const override;
    std::string progressDescription() const override;
    void persistenceChanged() override;
    uint64_t lastBlock() const { return m_lastBlock; }
    uint64_t badBlocks() const { return m_badBlocks; }

protected:
    friend class tasks::KRTask;
    explicit KRAgentScanTask(media::MediaPtr medium);
    bool issueCommand() override;
    void checkProgress(const Value &progress) override;
    void checkDidEnd(const Value &result) override;

private:
    uint64_t m_lastBlock = 0;
    uint64_t m_badBlocks = 0;
};

class KRAgentVerifyTask : public KRAgentTask
{
public:
    static constexpr const char *kToolID = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
    static tasks::TaskPtr taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRAgentVerifyTask"; }
    std::string name() const override { return "Volume Consistency Check"; }
    std::string toolID() const override { return kToolID; }
    bool canRun() const override;
    double runInterval() const override { return 86400; }
    bool quick() const { return m_quick; }
    uint32_t errors() const { return m_errors; }

protected:
    friend class tasks::KRTask;
    explicit KRAgentVerifyTask(media::MediaPtr medium);
    bool issueCommand() override;
    void checkProgress(const Value &progress) override;
    void checkDidEnd(const Value &result) override;

private:
    uint32_t m_errors = 0;
    bool m_quick = false;
};

class KRVerifyPrefsTask : public KRAgentTask
{
public:
    static tasks::TaskPtr taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRVerifyPrefsTask"; }
    std::string name() const override { return "Verify Preferences"; }
    bool canRun() const override;
    double runInterval() const override { return 86400; }
    std::string progressDescription() const override;

protected:
    friend class tasks::KRTask;
    using KRAgentTask::KRAgentTask;
    bool issueCommand() override;
    void checkProgress(const Value &progress) override;
};

} // namespace kr::agent
