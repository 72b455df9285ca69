#pragma once

// Shared pieces of the agent's interface tests: the task fakes, media made
// in the test (a name, a file system, a mount on a folder of the test), the
// agent's settings in a folder of the test, and a recording workspace.

#include "agent/agentsettings.h"
#include "agent/tasks/taskcontroller.h"
#include "agent/tasks/tests/tasktestsupport.h"
#include "app/services/workspace.h"
#include "framework/gui/guiapplication.h"
#include "media/devicesource.h"
#include "media/extfsmedia.h"
#include "media/extfsmediacontroller.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace kr::agent::test {

// A medium of the test: a whole disk, or a volume with a file system and a
// name; mounted on `mountPoint` when one is given.
inline media::MediaPtr makeMedium(const std::string &bsdName,
                                  const std::string &name = {},
                                  bool fileSystem = true,
                                  const std::string &mountPoint = {})
{
    auto medium = std::make_shared<media::ExtFSMedia>(bsdName);
    Value::Dictionary probe;
    probe["fstype"] = Value(int64_t(fileSystem ? media::FSType::Ext3 : media::FSType::Unknown));
    if (!name.empty())
        probe["name"] = Value(name);
    medium->applyProbeResult(probe);
    if (!mountPoint.empty()) {
        media::MountEntry entry;
        entry.source = "/dev/" + bsdName;
        entry.mountPoint = mountPoint;
        entry.fsType = "ext4";
        medium->setIsMounted(&entry);
    }
    return medium;
}

// A task of the test on `medium`, queued on `controller`.
inline std::shared_ptr<tasks::test::PlainTask> makeTask(const media::MediaPtr &medium,
                                                        tasks::KRTaskController &controller)
{
    auto task = tasks::KRTask::create<tasks::test::PlainTask>(medium);
    controller.addTask(task);
    return task;
}

struct RecordingWorkspace : app::Workspace
{
    bool openUrl(const QUrl &url) override
    {
        urls.push_back(url);
        return true;
    }
    bool openFile(const QString &path) override
    {
        files.push_back(path);
        return true;
    }
    bool recycle(const QString &) override { return false; }
    std::vector<QUrl> urls;
    std::vector<QString> files;
};

// The task fakes, the main loop on Qt's, and the agent's settings in a
// folder of the test.
class AgentUITest : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        static bool bridged = false;
        if (!bridged) {
            gui::installMainLoopBridge();
            bridged = true;
        }
        defaults = std::make_shared<Defaults>(kAgentBundleID, dir.path());
        settings = std::make_unique<AgentSettings>(defaults, dir.path());
    }
    void TearDown() override
    {
        settings.reset();
        pump();
        TaskTest::TearDown();
    }
    static void pump()
    {
        QCoreApplication::processEvents();
        drainMain();
        QCoreApplication::processEvents();
    }
    // A folder of the test (a mount point that exists).
    std::string folder(const std::string &name) const
    {
        const std::string path = dir.path() + "/" + name;
        QDir().mkpath(QString::fromStdString(path));
        return path;
    }
    // Saves a picture for the gallery.
    static bool saveToGallery(const QImage &picture, const QString &name)
    {
        const QString where = QString(KR_BINARY_DIR) + "/gallery/agent";
        QDir().mkpath(where);
        return !picture.isNull() && picture.save(where + "/" + name);
    }

    kr::test::TempDir dir;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AgentSettings> settings;
};

} // namespace kr::agent::test
