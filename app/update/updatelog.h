#pragma once

// The update's lines go to the application's log at a level.

#include "framework/application.h"

#include <QString>

namespace kr::app::update {

inline void logUpdate(unsigned level, const QString &text)
{
    if (QMApplication *app = QMApp())
        app->logWithLevel(level, text.toStdString());
    else
        qWarning("%s", qPrintable(text));
}

} // namespace kr::app::update
