#pragma once

#include "platform/hooks.h"

#include <QString>

namespace kr::app {

// A text of the interface in the user's language, from the bundle's string
// tables (the English text itself when no table has it).
inline QString localized(const char *english)
{
    return QString::fromStdString(kr::localizedString(english));
}

} // namespace kr::app
