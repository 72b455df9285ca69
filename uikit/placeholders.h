#pragma once

#include <QString>

#include <initializer_list>

namespace kr::ui {

// A localized template with each "%@" replaced in turn by the next value;
// placeholders beyond the values stay, values beyond the placeholders are
// dropped. A value holding "%@" is not expanded again.
inline QString fillPlaceholders(QString templ, std::initializer_list<QString> values)
{
    qsizetype from = 0;
    for (const QString &value : values) {
        const qsizetype at = templ.indexOf(QLatin1String("%@"), from);
        if (at < 0)
            break;
        templ.replace(at, 2, value);
        from = at + value.size();
    }
    return templ;
}

} // namespace kr::ui
