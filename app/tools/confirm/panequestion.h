#pragma once

// The question a tool pane asks before a run that erases a medium or files:
// the confirmation sheet over the main window with the standard erase texts
// for the medium (or the paths) and the pane's own title and default
// button. Tests answer it through the hook instead of the sheet.

#include "media/extfsmedia.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kr::app {

class PaneHost;

struct PaneQuestion
{
    QString title;
    // The medium whose contents go, or none with `paths`.
    media::MediaPtr medium;
    QStringList paths;
    QString okTitle;
    // Added to the description under the erase texts (none: nothing).
    QString extraDescription;
};

// The clicked button (1 default, 0 cancel), or nothing when no sheet was
// made because the user turned confirmations off.
using PaneQuestionHook = std::function<std::optional<int>(const PaneQuestion &)>;

std::optional<int> askPaneQuestion(PaneHost *mainWindow, const PaneQuestion &question);

// Replaces the sheet (none: the sheet again).
void setPaneQuestionHook(PaneQuestionHook hook);

// Whether the question was asked and the user cancelled it.
inline bool paneQuestionCancelled(const std::optional<int> &answer)
{
    return answer && *answer == 0;
}

} // namespace kr::app
