#include "agent/ui/agentwindow.h"

#include "app/localized.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace kr::agent {

namespace {

constexpr int kBadgeSide = 64;
constexpr int kStatusSide = 22;

} // namespace

KRAgentWindow::KRAgentWindow(QMenu *menu, const QImage &badge, Commands commands, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_commands(std::move(commands))
{
    setObjectName(QStringLiteral("KRAgentWindow"));
    setWindowTitle(app::localized("Vigilor™"));
    if (!badge.isNull())
        setWindowIcon(QIcon(QPixmap::fromImage(badge)));

    auto *layout = new QVBoxLayout(this);
    auto *header = new QHBoxLayout;
    auto *picture = new QLabel(this);
    if (!badge.isNull())
        picture->setPixmap(QPixmap::fromImage(
            badge.scaled(kBadgeSide, kBadgeSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // The size is fixed even without a badge, so the texts beside it keep their place. Scaling
    // keeps the proportions: a badge of 128 by 64 is shown as 64 by 32 inside this square.
    picture->setFixedSize(kBadgeSide, kBadgeSide);
    header->addWidget(picture, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    auto *title = new QLabel(
        QStringLiteral("%1 %2").arg(app::localized("Korvane 3"), app::localized("Vigilor™")), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 2);
    title->setFont(bold);
    texts->addWidget(title);
    m_explanation = new QLabel(
        app::localized("Vigilor™ watches your drives and volumes. This desktop shows no status "
                       "icons, so its menu is here."),
        this);
    m_explanation->setWordWrap(true);
    texts->addWidget(m_explanation);
    header->addLayout(texts, 1);
    m_status = new QLabel(this);
    m_status->setFixedSize(kStatusSide, kStatusSide);
    header->addWidget(m_status, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto *buttons = new QHBoxLayout;
    m_menuButton = new QPushButton(app::localized("Vigilor™ Menu"), this);
    m_menuButton->setObjectName(QStringLiteral("menu"));
    // With a menu set, the button opens it by itself, so no clicked handler is connected as for
    // the other two. The button does not take ownership.
    m_menuButton->setMenu(menu);
    buttons->addWidget(m_menuButton);
    buttons->addStretch(1);
    m_eventViewer = new QPushButton(app::localized("Event Viewer"), this);
    m_eventViewer->setObjectName(QStringLiteral("eventViewer"));
    connect(m_eventViewer, &QPushButton::clicked, this, [this] {
        if (m_commands.showEventViewer)
            m_commands.showEventViewer();
    });
    buttons->addWidget(m_eventViewer);
    m_preferences = new QPushButton(
        QStringLiteral("%1%2").arg(app::localized("Preferences")).arg(QChar(0x2026)), this);
    m_preferences->setObjectName(QStringLiteral("preferences"));
    connect(m_preferences, &QPushButton::clicked, this, [this] {
        if (m_commands.showPreferences)
            m_commands.showPreferences();
    });
    buttons->addWidget(m_preferences);
    layout->addLayout(buttons);
    setMinimumWidth(420);
}

void KRAgentWindow::setStatusImage(const QImage &image)
{
    // A null image clears the picture; the label keeps its fixed size, so the header does not
    // shift.
    m_status->setPixmap(
        image.isNull()
            ? QPixmap()
            : QPixmap::fromImage(image.scaled(
                kStatusSide, kStatusSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void KRAgentWindow::closeEvent(QCloseEvent *event)
{
    // The user's close (from the window manager): the agent goes on
    // watching, and without a status area this window is the only way back
    // to its menu. The program's own closing (at its end) goes through.
    if (!event->spontaneous()) {
        QWidget::closeEvent(event);
        return;
    }
    // An ignored close event leaves the window open, which lets it be minimized instead of hidden.
    event->ignore();
    showMinimized();
}

} // namespace kr::agent
