#pragma once

// The application's shared user-defaults controller: a Qt object over the
// settings of the application's domain that tells its observers about each
// key set through it, so that views can follow a setting live.
//
// The settings themselves live behind DefaultsStore. Until the application
// connects the store of its preference domain (setStore), the controller
// keeps them in memory.

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

namespace kr::ui {

// Where the controller reads and writes settings.
class DefaultsStore
{
public:
    virtual ~DefaultsStore() = default;
    // An invalid value when the key is not set.
    virtual QVariant value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QVariant &value) = 0;
};

class MemoryDefaultsStore : public DefaultsStore
{
public:
    QVariant value(const QString &key) const override { return m_values.value(key); }
    void setValue(const QString &key, const QVariant &value) override { m_values[key] = value; }

private:
    QVariantMap m_values;
};

class UserDefaultsController : public QObject
{
    Q_OBJECT

public:
    // The process-wide controller; main thread.
    static UserDefaultsController &shared();

    explicit UserDefaultsController(QObject *parent = nullptr);
    ~UserDefaultsController() override;

    // Replaces the store (null: a fresh in-memory store).
    void setStore(std::unique_ptr<DefaultsStore> store);

    QVariant value(const QString &key) const;
    bool boolForKey(const QString &key) const;
    // Writes the value and tells the observers, also when it is unchanged.
    void setValue(const QString &key, const QVariant &value);

signals:
    void valueChanged(const QString &key);

private:
    std::unique_ptr<DefaultsStore> m_store;
};

} // namespace kr::ui
