/*
 * Finds pages of the bundled help book, shows them in browser windows, and provides the licence
 * dialog. Page and anchor lookups walk one ordered list of folders, which puts the user's
 * languages before the fallbacks. Neither browser follows links by itself: a click comes back to a
 * handler that decides where it goes. A help viewer and its window are tied by a guarded pointer
 * and the window's destroyed signal, so whichever goes first takes the other along. The licence
 * dialog ends with the pressed button's tag as its result.
 */
#include "app/services/helpviewer.h"

#include "app/localized.h"
#include "app/services/workspace.h"
#include "framework/bundleinfo.h"
#include "uikit/beep.h"
#include "uikit/segmentedcontrol.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>

namespace kr::app {

namespace {

// The help window: it frees its viewer when it closes.
class HelpWindow : public QWidget
{
public:
    HelpWindow()
        : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
    {
        // Closing would otherwise only hide the window; destroyed would not be sent and the viewer
        // would stay in memory.
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName(QStringLiteral("QMHelpViewer"));
    }
};

// The localized value wins if it is a non-empty string, else the plain one is used. Empty without
// a main bundle.
QString bundleInfoString(const char *key)
{
    const auto bundle = QMBundleInfo::mainBundle();
    if (!bundle)
        return {};
    const Value &localizedInfo = bundle->localizedInfoDictionary();
    if (const Value *v = localizedInfo.find(key); v && v->isString() && !v->asString().empty())
        return QString::fromStdString(v->asString());
    return QString::fromStdString(bundle->infoString(key));
}

// Decides what is handed to the desktop, for the help and the licence window alike. Mail links
// count as well.
bool isWebLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https")
           || scheme == QLatin1String("mailto");
}

// The folders the help book may be in, the user's languages first; none
// without a book.
QStringList helpBookFolders()
{
    const auto bundle = QMBundleInfo::mainBundle();
    if (!bundle)
        return {};
    const std::string book = bundle->infoString("CFBundleHelpBookFolder");
    // A name with ".." could lead out of the bundle's resources, so it counts as no book.
    if (book.empty() || book.find("..") != std::string::npos)
        return {};
    const QString resources = QString::fromStdString(bundle->resourcePath());
    const QString folder = QString::fromStdString(book);
    QStringList folders;
    auto add = [&](const std::string &localization) {
        const QString path = resources + QLatin1Char('/') + QString::fromStdString(localization)
                             + QStringLiteral(".lproj/") + folder;
        if (!folders.contains(path))
            folders << path;
    };
    const std::vector<std::string> available = bundle->localizations();
    // Only languages the bundle has are added, in the user's order. With French and English
    // preferred and both present, the list is fr, en, English, Base and last the folder outside
    // any language; "en" is not repeated, as `add` skips known paths. The folders need not exist:
    // callers test for the files in them.
    for (const std::string &language : preferredLanguages())
        if (std::find(available.begin(), available.end(), language) != available.end())
            add(language);
    for (const char *fallback : {"en", "English", "Base"})
        add(fallback);
    folders << resources + QLatin1Char('/') + folder;
    return folders;
}

// The test against 128 is needed because isLetterOrNumber also accepts letters such as "é". An
// empty name fails.
bool isPlainName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-')
            && c != QLatin1Char('_'))
            return false;
    return true;
}

} // namespace

// --- QMHelpViewer ---------------------------------------------------------------------

QString QMHelpViewer::helpPagePath(const QString &page)
{
    // Keeps the lookup inside the book's folders: no separators, and no leading dot, which also
    // rules out "..". A dot further on is allowed.
    if (page.isEmpty() || page.contains(QLatin1Char('/')) || page.startsWith(QLatin1Char('.')))
        return {};
    const QStringList folders = helpBookFolders();
    // The extension is the outer loop, so a ".htm" page in the last folder is taken before a
    // ".html" page in the user's first language.
    for (const QString &name : {page + QStringLiteral(".htm"), page + QStringLiteral(".html")}) {
        for (const QString &candidate : folders) {
            const QString path = candidate + QLatin1Char('/') + name;
            if (QFileInfo(path).isFile())
                return path;
        }
    }
    return {};
}

QUrl QMHelpViewer::helpAnchorUrl(const QString &anchor)
{
    if (!isPlainName(anchor))
        return {};
    // For the anchor "raid" this finds <a name="raid"> or <h2 id='raid'>. "[^>]*" keeps the match
    // within one tag, and "\b" stops "id" from matching the end of a word such as "grid". Case is
    // ignored, in the anchor's name too.
    const QRegularExpression named(QStringLiteral("<[^>]*\\b(name|id)\\s*=\\s*[\"']%1[\"']")
                                       .arg(QRegularExpression::escape(anchor)),
                                   QRegularExpression::CaseInsensitiveOption);
    // Folder order comes first, then file name order, and the first page that matches wins. Pages
    // are read whole until then; one that cannot be opened is skipped.
    for (const QString &folder : helpBookFolders()) {
        QDir dir(folder);
        const QStringList pages = dir.entryList({QStringLiteral("*.htm"), QStringLiteral("*.html")},
                                                QDir::Files | QDir::Readable,
                                                QDir::Name);
        for (const QString &page : pages) {
            QFile file(dir.filePath(page));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            if (!named.match(QString::fromUtf8(file.readAll())).hasMatch())
                continue;
            QUrl url = QUrl::fromLocalFile(dir.filePath(page));
            url.setFragment(anchor);
            return url;
        }
    }
    return {};
}

QMHelpViewer *QMHelpViewer::showHelpAnchor(const QString &anchor)
{
    // Checked first because showHelp would open an empty window and beep when there is no start
    // page.
    if (helpIndexPath().isEmpty())
        return nullptr;
    QMHelpViewer *viewer = showHelp();
    if (!viewer)
        return nullptr;
    // The page opens scrolled to the anchor.
    if (const QUrl url = helpAnchorUrl(anchor); !url.isEmpty())
        viewer->m_wv->setSource(url);
    return viewer;
}

QString QMHelpViewer::helpIndexPath()
{
    return helpPagePath(QStringLiteral("index"));
}

// The placeholder is replaced in the translated text, so a translation may put the name anywhere.
// A bundle named "Disk" gives "Disk Help" in English.
QString QMHelpViewer::windowTitleForBundle()
{
    QString name = bundleInfoString("CFBundleName");
    if (name.isEmpty())
        name = QGuiApplication::applicationDisplayName();
    return localized("%@ Help").replace(QStringLiteral("%@"), name);
}

// The constructor has already loaded the start page, so the viewer comes back on it. It belongs to
// its window, not to the caller: a plain pointer kept to it dangles after the window closes.
QMHelpViewer *QMHelpViewer::showHelp(QObject *)
{
    auto *viewer = new QMHelpViewer();
    if (!viewer->m_window) {
        delete viewer;
        return nullptr;
    }
    viewer->showWindow();
    return viewer;
}

QMHelpViewer *QMHelpViewer::showHelpPage(const QString &page)
{
    QMHelpViewer *viewer = showHelp();
    if (viewer)
        viewer->goToPage(page);
    return viewer;
}

void QMHelpViewer::goToPage(const QString &page)
{
    const QString path = helpPagePath(page);
    if (path.isEmpty())
        return;
    m_wv->setSource(QUrl::fromLocalFile(path));
}

QMHelpViewer::QMHelpViewer()
{
    auto *window = new HelpWindow();
    m_window = window;
    window->setWindowTitle(windowTitleForBundle());
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *bar = new QHBoxLayout();
    bar->setContentsMargins(8, 6, 8, 6);
    m_navControl = new ui::QMITSegmentedControl(window);
    m_navControl->setSegmentCount(2);
    m_navControl->setLabel(QStringLiteral("\u25C0"), 0);
    m_navControl->setLabel(QStringLiteral("\u25B6"), 1);
    m_navControl->setFixedSize(64, 24);
    bar->addWidget(m_navControl);
    bar->addStretch(1);
    layout->addLayout(bar);
    m_wv = new QTextBrowser(window);
    // Links inside the book navigate here; the rest goes to the desktop.
    m_wv->setOpenLinks(false);
    m_wv->setOpenExternalLinks(false);
    layout->addWidget(m_wv, 1);
    window->resize(720, 560);

    // There is no history yet; updateNavigation enables the arrows as it grows.
    m_navControl->segmentButton(0)->setEnabled(false);
    m_navControl->segmentButton(1)->setEnabled(false);
    connect(m_navControl, &ui::QMSegmentedControl::segmentChosen, this, [this](int segment) {
        goBackForward(segment);
    });
    connect(
        m_wv, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) { linkClicked(url); });
    connect(m_wv, &QTextBrowser::historyChanged, this, [this] { updateNavigation(); });
    connect(m_wv, &QTextBrowser::sourceChanged, this, [this] { updateNavigation(); });
    // The viewer goes with its window.
    connect(window, &QObject::destroyed, this, [this] {
        // The window is already being destroyed here, so the pointer is cleared to keep the
        // destructor from deleting it again. deleteLater lets the signal finish before the viewer
        // goes.
        m_window.clear();
        deleteLater();
    });
    // Comes last, so that the signals of this first load reach the handlers connected above.
    goHome();
}

QMHelpViewer::~QMHelpViewer()
{
    // The window is still there only when the viewer goes first. Disconnecting before the delete
    // keeps the destroyed handler from running on a viewer that is half gone.
    if (m_window) {
        m_window->disconnect(this);
        delete m_window.data();
    }
}

void QMHelpViewer::showWindow()
{
    if (!m_window) {
        deleteLater();
        return;
    }
    // Centres within the area that panels leave free. With 1920 by 1080 available from 0,0 the
    // centre is 959,539; the 720 by 560 window has its own centre at 359,279, so it moves to
    // 600,260.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
    m_window->show();
    m_window->raise();
}

void QMHelpViewer::goHome()
{
    const QString index = helpIndexPath();
    if (index.isEmpty()) {
        ui::systemBeep();
        return;
    }
    m_wv->setSource(QUrl::fromLocalFile(index));
}

void QMHelpViewer::goBackForward(int segment)
{
    if (segment == 0)
        m_wv->backward();
    else if (segment == 1)
        m_wv->forward();
    // No segment stays selected, so the control behaves like two push buttons.
    m_navControl->setSelectedSegment(-1);
    updateNavigation();
}

// Takes the state from the browser's own history, so an arrow is enabled only when there is a page
// to go to.
void QMHelpViewer::updateNavigation()
{
    m_navControl->segmentButton(0)->setEnabled(m_wv->isBackwardAvailable());
    m_navControl->segmentButton(1)->setEnabled(m_wv->isForwardAvailable());
}

void QMHelpViewer::linkClicked(const QUrl &link)
{
    // Relative links are resolved against the current page: "raid.htm#setup" on the start page
    // becomes a file address in the same folder, with the fragment "setup". The tests below need
    // this full form.
    const QUrl url = m_wv->source().resolved(link);
    if (isWebLink(url)) {
        (void) workspace().openUrl(url);
        return;
    }
    if (url.isLocalFile() || url.scheme().isEmpty()) {
        // A link within the page shown differs only in its fragment, so it scrolls without loading
        // the page again.
        if (url.hasFragment()
            && url.adjusted(QUrl::RemoveFragment)
                   == m_wv->source().adjusted(QUrl::RemoveFragment)) {
            m_wv->scrollToAnchor(url.fragment());
            return;
        }
        m_wv->setSource(url);
        return;
    }
    // Other schemes are not followed.
    ui::systemBeep();
}

// --- QMLicenseViewer --------------------------------------------------------------------

QMLicenseViewer::QMLicenseViewer(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("QMLicenseViewer"));
    setWindowTitle(localized("License Agreement"));
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    m_textView = new QTextBrowser(this);
    m_textView->setOpenExternalLinks(false);
    m_textView->setOpenLinks(false);
    // Links other than web and mail links do nothing here, so the agreement cannot be navigated
    // away from.
    connect(m_textView, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        if (isWebLink(url))
            (void) workspace().openUrl(url);
    });
    layout->addWidget(m_textView, 1);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *decline = new QPushButton(localized("Decline"), this);
    auto *accept = new QPushButton(localized("Accept"), this);
    // The tags become the dialog's result. Escape or closing the window rejects the dialog with 0,
    // which equals the decline tag, so leaving without a choice counts as declining.
    decline->setProperty("tag", kDeclineTag);
    accept->setProperty("tag", kAcceptTag);
    accept->setDefault(true);
    buttons->addWidget(decline);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    m_accept = accept;
    m_decline = decline;
    connect(accept, &QPushButton::clicked, this, [this] { buttonAction(m_accept); });
    connect(decline, &QPushButton::clicked, this, [this] { buttonAction(m_decline); });
    resize(640, 480);
}

QMLicenseViewer::~QMLicenseViewer() = default;

bool QMLicenseViewer::setLicense(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(file.readAll());
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm")) {
        // Lets images and styles with relative names load from the agreement's own folder; the
        // text set below carries no address of its own.
        m_textView->setSearchPaths({QFileInfo(path).absolutePath()});
        m_textView->setHtml(text);
    } else {
        m_textView->setPlainText(text);
    }
    return true;
}

// Without a sender the answer is decline. A button that has no tag gives 0 as well, which is the
// same.
void QMLicenseViewer::buttonAction(QAbstractButton *sender)
{
    const int tag = sender ? sender->property("tag").toInt() : kDeclineTag;
    done(tag);
}

} // namespace kr::app
