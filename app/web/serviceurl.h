#pragma once

// The addresses of the maker's web service: the "QMServiceURL" setting of
// the application's domain (an https address), else the maker's own, with
// the page's path.

#include <QString>
#include <QUrl>

namespace kr {
class Defaults;
}

namespace kr::app {

inline constexpr const char *kQMServiceURLKey = "QMServiceURL";
inline constexpr const char *kQMDefaultServiceURL = "https://www.quenmoor.com";

// The page at `path` ("/resources/...") of the service the settings name
// (the default service without settings).
QUrl serviceURL(const Defaults *settings, const QString &path);

} // namespace kr::app
