/*
 * Joins a page's path to the configured service address, or to the built-in one when the settings
 * are null or the text is empty.
 */
#include "app/web/serviceurl.h"

#include "platform/defaults.h"

namespace kr::app {

QUrl serviceURL(const Defaults *settings, const QString &path)
{
    QString base = QString::fromLatin1(kQMDefaultServiceURL);
    if (settings) {
        const std::string configured = settings->string(kQMServiceURLKey);
        if (!configured.empty())
            base = QString::fromStdString(configured);
    }
    while (base.endsWith('/'))
        base.chop(1);
    return QUrl(base + path);
}

} // namespace kr::app
