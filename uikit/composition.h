#pragma once

// Our composition host: a Composition is an animated drawing with named
// input and output ports that a view renders frame by frame. Renderers are
// C++ classes registered under a resource name; a view loads one by that
// name. Main thread.

#include <QMap>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class QPainter;

namespace kr::ui {

class Composition
{
public:
    virtual ~Composition() = default;

    QStringList inputKeys() const { return m_inputs.keys(); }
    QStringList outputKeys() const { return m_outputs.keys(); }
    // NO for a key that is not an input port of the composition.
    bool setValueForInputKey(const QString &key, const QVariant &value);
    QVariant valueForInputKey(const QString &key) const { return m_inputs.value(key); }
    QVariant valueForOutputKey(const QString &key) const { return m_outputs.value(key); }

    // Rendering state. A paused composition keeps its time.
    void start();
    void stop();
    void pause();
    void resume();
    bool isRunning() const { return m_running; }
    bool isPaused() const { return m_paused; }

    // Frames per second at most; 0 means as fast as the view redraws.
    double maxFrameRate() const { return m_maxFrameRate; }
    void setMaxFrameRate(double framesPerSecond) { m_maxFrameRate = framesPerSecond; }

    // Draws the frame at `time` seconds since start into a canvas of `size`
    // (y-up, origin at the bottom left).
    virtual void renderFrame(QPainter &painter, const QSizeF &size, double time) = 0;

protected:
    void addInputPort(const QString &key, const QVariant &initial = {});
    void addOutputPort(const QString &key, const QVariant &initial = {});
    void setOutputValue(const QString &key, const QVariant &value);
    // Called when an input changes, and when rendering starts and stops.
    virtual void inputDidChange(const QString &key) {}
    virtual void didStart() {}
    virtual void didStop() {}

private:
    QMap<QString, QVariant> m_inputs;
    QMap<QString, QVariant> m_outputs;
    bool m_running = false;
    bool m_paused = false;
    double m_maxFrameRate = 0.0;
};

// Composition renderers by resource name.
class CompositionRegistry
{
public:
    using Factory = std::function<std::unique_ptr<Composition>()>;

    static void registerComposition(const QString &name, Factory factory);
    static bool contains(const QString &name);
    // Null for an unknown name.
    static std::unique_ptr<Composition> create(const QString &name);
};

} // namespace kr::ui
