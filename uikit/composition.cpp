/*
 * Keeps a composition's named ports and its running and paused flags, and makes compositions by
 * name. An input must have been added as a port before it can be set. Registration and lookup
 * share one map of factories.
 */
#include "uikit/composition.h"

namespace kr::ui {

namespace {

QMap<QString, CompositionRegistry::Factory> &factories()
{
    // Built on first use, so registering from another file's static initialiser works in whatever
    // order those run.
    static QMap<QString, CompositionRegistry::Factory> map;
    return map;
}

} // namespace

bool Composition::setValueForInputKey(const QString &key, const QVariant &value)
{
    auto it = m_inputs.find(key);
    if (it == m_inputs.end())
        return false;
    *it = value;
    // Called after the store, so the hook reads the new value.
    inputDidChange(key);
    return true;
}

void Composition::start()
{
    if (m_running)
        return;
    // Flags change before the hook, so didStart sees isRunning() true.
    m_running = true;
    m_paused = false;
    didStart();
}

void Composition::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_paused = false;
    didStop();
}

void Composition::pause()
{
    if (m_running)
        m_paused = true;
}

void Composition::resume()
{
    m_paused = false;
}

void Composition::addInputPort(const QString &key, const QVariant &initial)
{
    m_inputs[key] = initial;
}

void Composition::addOutputPort(const QString &key, const QVariant &initial)
{
    m_outputs[key] = initial;
}

void Composition::setOutputValue(const QString &key, const QVariant &value)
{
    if (m_outputs.contains(key))
        m_outputs[key] = value;
}

void CompositionRegistry::registerComposition(const QString &name, Factory factory)
{
    // A second registration under the same name replaces the first.
    factories()[name] = std::move(factory);
}

bool CompositionRegistry::contains(const QString &name)
{
    return factories().contains(name);
}

std::unique_ptr<Composition> CompositionRegistry::create(const QString &name)
{
    const auto it = factories().constFind(name);
    // An empty factory counts as unknown, since calling it would throw.
    if (it == factories().constEnd() || !*it)
        return nullptr;
    return (*it)();
}

} // namespace kr::ui
