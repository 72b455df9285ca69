#pragma once

// A receiver for tests: records every hand-over and installs itself for its
// lifetime.

#include "uikit/openfilesreceiver.h"

#include <QList>

namespace kr::ui {

class FakeOpenFilesReceiver : public OpenFilesReceiver
{
public:
    FakeOpenFilesReceiver() { setApplicationOpenFilesReceiver(this); }
    ~FakeOpenFilesReceiver() override
    {
        if (applicationOpenFilesReceiver() == this)
            setApplicationOpenFilesReceiver(nullptr);
    }
    void applicationOpenFiles(const QStringList &paths) override { calls.append(paths); }

    QList<QStringList> calls;
};

} // namespace kr::ui
