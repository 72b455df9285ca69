#pragma once

// Gallery sections kept in files of their own: each registers a function
// that writes its views with `save`; the gallery runs them all after its own.

#include <QString>

#include <functional>
#include <vector>

class QWidget;

namespace kr::ui::gallery {

// Writes `view` (and its children) as <name>.png into the gallery folder.
void save(QWidget *view, const QString &name);

inline std::vector<std::function<void()>> &sections()
{
    static std::vector<std::function<void()>> all;
    return all;
}

struct Section
{
    explicit Section(std::function<void()> write) { sections().push_back(std::move(write)); }
};

} // namespace kr::ui::gallery
