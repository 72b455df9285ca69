#pragma once

// An image store for tests: every name gives a solid image of the size and
// colour set for it (8 x 8 white by default), unless the name is marked
// missing; every name asked for is recorded in order.

#include "uikit/imagestore.h"

#include <QColor>
#include <QHash>
#include <QSize>
#include <QStringList>

namespace kr::ui {

class FakeImageStore : public ImageStore
{
public:
    QImage imageNamed(const QString &name) override
    {
        m_asked.append(name);
        if (m_missing.contains(name))
            return QImage();
        const Entry entry = m_entries.value(name, Entry{m_defaultSize, m_defaultColor});
        QImage image(entry.size, QImage::Format_ARGB32_Premultiplied);
        image.fill(entry.color);
        return image;
    }

    void setImage(const QString &name, const QSize &size, const QColor &color)
    {
        m_entries.insert(name, Entry{size, color});
    }
    void setDefault(const QSize &size, const QColor &color)
    {
        m_defaultSize = size;
        m_defaultColor = color;
    }
    void setMissing(const QString &name) { m_missing.append(name); }

    const QStringList &asked() const { return m_asked; }
    void clearAsked() { m_asked.clear(); }

private:
    struct Entry
    {
        QSize size;
        QColor color;
    };
    QHash<QString, Entry> m_entries;
    QStringList m_missing;
    QStringList m_asked;
    QSize m_defaultSize{8, 8};
    QColor m_defaultColor{Qt::white};
};

// Installs a fake store for the life of a test and puts the previous one
// back afterwards.
class ScopedFakeImageStore
{
public:
    ScopedFakeImageStore()
    {
        auto fake = std::make_unique<FakeImageStore>();
        m_fake = fake.get();
        m_previous = setImageStore(std::move(fake));
    }
    ~ScopedFakeImageStore() { setImageStore(std::move(m_previous)); }
    ScopedFakeImageStore(const ScopedFakeImageStore &) = delete;
    ScopedFakeImageStore &operator=(const ScopedFakeImageStore &) = delete;

    FakeImageStore *operator->() const { return m_fake; }
    FakeImageStore &operator*() const { return *m_fake; }

private:
    FakeImageStore *m_fake = nullptr;
    std::unique_ptr<ImageStore> m_previous;
};

} // namespace kr::ui
