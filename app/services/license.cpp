/*
 * Finds the bundled licence agreement, shows it and remembers its acceptance. displayLicense
 * passes the viewer to acceptLicenseOnce as a callback, so the dialog opens only if the setting
 * for this version is not yet true.
 */
#include "app/services/license.h"

#include "app/services/helpviewer.h"
#include "framework/bundleinfo.h"

#include <QFileInfo>

#include <algorithm>

namespace kr::app {

// Version "3.0" gives "LicenseAccepted3.0", so a new version asks again.
std::string licenseAcceptedKey(const std::string &version)
{
    return "LicenseAccepted" + version;
}

bool acceptLicenseOnce(Defaults &settings,
                       const std::string &version,
                       const std::function<bool()> &ask)
{
    const std::string key = licenseAcceptedKey(version);
    if (settings.boolean(key))
        return true;
    if (!ask())
        return false;
    settings.set(key, Value(true));
    (void) settings.synchronize();
    return true;
}

QString bundleLicensePath()
{
    const auto bundle = QMBundleInfo::mainBundle();
    if (!bundle)
        return {};
    const QString resources = QString::fromStdString(bundle->resourcePath());
    QStringList folders;
    const std::vector<std::string> available = bundle->localizations();
    for (const std::string &language : preferredLanguages())
        if (std::find(available.begin(), available.end(), language) != available.end())
            folders << resources + QLatin1Char('/') + QString::fromStdString(language)
                           + QStringLiteral(".lproj");
    folders << resources + QStringLiteral("/en.lproj") << resources;
    // The file name is the outer loop: an HTML agreement in any folder comes before a text one in
    // the user's language.
    for (const char *name : {"License.html", "License.txt"})
        for (const QString &folder : folders)
            if (const QString path = folder + QLatin1Char('/') + QLatin1String(name);
                QFileInfo(path).isFile())
                return path;
    return {};
}

int runLicenseViewer(const QString &path)
{
    QMLicenseViewer viewer;
    // An unreadable file counts as declined, so nobody accepts a text that was not shown.
    if (!viewer.setLicense(path))
        return QMLicenseViewer::kDeclineTag;
    return viewer.exec();
}

bool displayLicense(Defaults &settings,
                    const std::string &version,
                    const QString &path,
                    const std::function<int(const QString &)> &runViewer)
{
    // Nothing is stored here, so the question is still asked once a file is present.
    if (path.isEmpty())
        return true;
    return acceptLicenseOnce(
        settings, version, [&] { return runViewer(path) == QMLicenseViewer::kAcceptTag; });
}

} // namespace kr::app
