#pragma once

// KRShredTask: one secure erase through the daemon. A task made on a
// medium overwrites the free space of that mounted volume; a task made on
// paths destroys those files and folders by overwriting them. Each run is
// one "startShred:" command; its progress names the file being erased and
// the blocks and passes done. The task is high-impact and ends itself once
// finished.
//
// Threads: main thread, like the task framework.

#include "agent/tasks/task.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr::agent {

class KRShredTask : public tasks::KRTask
{
public:
    // None unless the medium is writable as a medium, has no sparse backing
    // store and is mounted.
    static tasks::TaskPtr taskWithMedia(const media::MediaPtr &medium);
    // None for no paths.
    static tasks::TaskPtr taskWithPaths(const std::vector<std::string> &paths);
    // Puts the class in the task registry (once per process).
    static void registerClass();

    std::string className() const override { return "KRShredTask"; }
    std::string name() const override;

    int32_t strength() const { return m_strength; }
    void setStrength(int32_t strength) { m_strength = strength; }
    uint64_t userPattern() const { return m_userPattern; }
    void setUserPattern(uint64_t pattern) { m_userPattern = pattern; }
    const std::string &currentItem() const { return m_currentItem; }
    const std::string &progressMsg() const { return m_progressMsg; }

    // A medium task runs only while its volume is mounted.
    bool canRun() const override;
    bool start() override;
    void progressReport(const Value &progress) override;
    void endAsyncCommand(const Value &result) override;
    // "" while not running; "<item>: <sentence>" once an item is known.
    std::string progressDescription() const override;

    // The command's dictionary as start() sends it.
    Value command();

protected:
    friend class tasks::KRTask;
    explicit KRShredTask(media::MediaPtr medium);
    explicit KRShredTask(std::vector<std::string> paths);

private:
    std::string m_currentItem;
    std::string m_progressMsg;
    uint64_t m_userPattern = 0;
    int32_t m_strength = 3;
};

} // namespace kr::agent
