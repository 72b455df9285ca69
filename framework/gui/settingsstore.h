#pragma once

// SettingsDefaultsStore: the shared user-defaults controller's store over a
// program's settings domain, keeping the stored types (booleans, integers,
// reals, texts). The main application writes each change to disk at once;
// the agent writes its settings when its preferences window closes.
//
// Threads: main thread only.

#include "platform/defaults.h"
#include "uikit/userdefaultscontroller.h"

#include <memory>

namespace kr {

class SettingsDefaultsStore : public ui::DefaultsStore
{
public:
    enum class Write { AtOnce, AtNextSynchronize };

    explicit SettingsDefaultsStore(std::shared_ptr<Defaults> settings, Write write);

    QVariant value(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;

private:
    std::shared_ptr<Defaults> m_settings;
    Write m_write;
};

} // namespace kr
