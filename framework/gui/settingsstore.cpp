/*
 * Translates between Qt's variants and the settings domain's values, so that a setting reads back
 * with the type it was stored with; a value of no known type reads as an invalid QVariant.
 */
#include "framework/gui/settingsstore.h"

namespace kr {

SettingsDefaultsStore::SettingsDefaultsStore(std::shared_ptr<Defaults> settings, Write write)
    : m_settings(std::move(settings))
    , m_write(write)
{}

QVariant SettingsDefaultsStore::value(const QString &key) const
{
    const Value v = m_settings->value(key.toStdString());
    if (v.isBool())
        return v.toBool();
    if (v.isInteger())
        return QVariant::fromValue<qlonglong>(v.toInt64());
    if (v.isReal())
        return v.toReal();
    if (v.isString())
        return QString::fromStdString(v.asString());
    return {};
}

void SettingsDefaultsStore::setValue(const QString &key, const QVariant &value)
{
    // The integer types are stored as one signed 64-bit kind. A type not listed leaves v as
    // constructed, and that is what is passed to set().
    Value v;
    switch (value.typeId()) {
    case QMetaType::Bool:
        v = Value(value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        v = Value(int64_t(value.toLongLong()));
        break;
    case QMetaType::Double:
        v = Value(value.toDouble());
        break;
    case QMetaType::QString:
        v = Value(value.toString().toStdString());
        break;
    default:
        break;
    }
    m_settings->set(key.toStdString(), v);
    if (m_write == Write::AtOnce)
        (void) m_settings->synchronize();
}

} // namespace kr
