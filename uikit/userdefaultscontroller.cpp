/*
 * Forwards settings to a replaceable store and signals writes.
 */
#include "uikit/userdefaultscontroller.h"

namespace kr::ui {

UserDefaultsController &UserDefaultsController::shared()
{
    // Never deleted, so it stays usable during static destruction at exit.
    static UserDefaultsController *controller = new UserDefaultsController;
    return *controller;
}

UserDefaultsController::UserDefaultsController(QObject *parent)
    : QObject(parent)
    , m_store(std::make_unique<MemoryDefaultsStore>())
{}

UserDefaultsController::~UserDefaultsController() = default;

void UserDefaultsController::setStore(std::unique_ptr<DefaultsStore> store)
{
    // Keeps m_store non-null. Old values are not copied over and no valueChanged is sent.
    m_store = store ? std::move(store) : std::make_unique<MemoryDefaultsStore>();
}

QVariant UserDefaultsController::value(const QString &key) const
{
    return m_store->value(key);
}

bool UserDefaultsController::boolForKey(const QString &key) const
{
    return m_store->value(key).toBool();
}

void UserDefaultsController::setValue(const QString &key, const QVariant &value)
{
    // Stored before the signal, so slots read the new value.
    m_store->setValue(key, value);
    emit valueChanged(key);
}

} // namespace kr::ui
