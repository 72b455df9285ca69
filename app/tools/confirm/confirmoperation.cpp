#include "app/tools/confirm/confirmoperation.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/panehost.h"
#include "app/performanimationcontroller.h"
#include "app/toolcontroller.h"
#include "framework/gui/guiapplication.h"
#include "platform/hooks.h"
#include "uikit/hudpanels.h"
#include "uikit/imagebuttons.h"
#include "uikit/imageview.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/windowblur.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace kr::app {

namespace {

// The panel's layout, in its own coordinates (y down).
constexpr double kPanelWidth = 460;
constexpr double kPanelHeight = 260;
const QRectF kIconFrame(24, 40, 64, 64);
const QRectF kTitleFrame(104, 22, 332, 40);
const QRectF kWarningFrame(104, 64, 332, 36);
const QRectF kDescriptionFrame(104, 104, 332, 96);
const QRectF kOKFrame(232, 212, 96, 28);
const QRectF kCancelFrame(340, 212, 96, 28);

void setWidgetFrame(QWidget *view, const QRectF &frame)
{
    view->setGeometry(QRect(int(std::lround(frame.x())),
                            int(std::lround(frame.y())),
                            int(std::lround(frame.width())),
                            int(std::lround(frame.height()))));
}

// `image` made `extra` pixels wider by stretching its middle column, so its
// rounded ends keep their shape.
QImage widenedImage(const QImage &image, int extra)
{
    if (image.isNull() || extra <= 0)
        return image;
    const int half = image.width() / 2;
    QImage wider(image.width() + extra, image.height(), QImage::Format_ARGB32_Premultiplied);
    wider.fill(Qt::transparent);
    QPainter p(&wider);
    p.drawImage(QPoint(0, 0), image, QRect(0, 0, half, image.height()));
    p.drawImage(QRect(half, 0, extra, image.height()), image, QRect(half, 0, 1, image.height()));
    p.drawImage(
        QPoint(half + extra, 0), image, QRect(half, 0, image.width() - half, image.height()));
    return wider;
}

// `image` made `extra` pixels taller by stretching its middle row, so its
// rounded corners keep their shape.
QImage heightenedImage(const QImage &image, int extra)
{
    if (image.isNull() || extra <= 0)
        return image;
    const int half = image.height() / 2;
    QImage taller(image.width(), image.height() + extra, QImage::Format_ARGB32_Premultiplied);
    taller.fill(Qt::transparent);
    QPainter p(&taller);
    p.drawImage(QPoint(0, 0), image, QRect(0, 0, image.width(), half));
    p.drawImage(QRect(0, half, image.width(), extra), image, QRect(0, half, image.width(), 1));
    p.drawImage(
        QPoint(0, half + extra), image, QRect(0, half, image.width(), image.height() - half));
    return taller;
}

// A text field whose text wraps onto as many lines as its height holds,
// from the top.
class WrappingTextField : public ui::TextField
{
public:
    using ui::TextField::TextField;

    // The height its text takes wrapped at the field's width.
    int neededHeight() const
    {
        const ui::AttributedString &value = attributedStringValue();
        if (value.length() == 0)
            return 0;
        const QFontMetrics metrics(value.attributesAt(0).font.value_or(cellFont()));
        return metrics
            .boundingRect(QRect(0, 0, width(), 1 << 20),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                          value.string())
            .height();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ui::AttributedString &value = attributedStringValue();
        if (value.length() == 0)
            return;
        const ui::TextAttributes attributes = value.attributesAt(0);
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(attributes.font.value_or(cellFont()));
        painter.setPen(attributes.foregroundColor.value_or(textColor()));
        painter.drawText(
            QRectF(rect()), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, value.string());
    }
};

} // namespace

// The caution sign, with a glow of the given intensity (0: none) around it.
class PulsingIconView : public QWidget
{
public:
    explicit PulsingIconView(QWidget *parent)
        : QWidget(parent)
    {}
    double intensity() const { return m_intensity; }
    void setIntensity(double value)
    {
        m_intensity = value;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(6, 6, -6, -6);
        QPainterPath sign;
        sign.moveTo(box.center().x(), box.top());
        sign.lineTo(box.right(), box.bottom());
        sign.lineTo(box.left(), box.bottom());
        sign.closeSubpath();
        if (m_intensity > 0) {
            // The glow: widening strokes of the sign's colour, fainter outwards.
            for (int i = 3; i >= 1; --i) {
                QColor glow(255, 214, 64);
                glow.setAlphaF(std::clamp(m_intensity * 0.35 / i, 0.0, 1.0));
                painter.setPen(QPen(glow, 2.0 * i + 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter.drawPath(sign);
            }
        }
        painter.setPen(QPen(QColor(60, 40, 0), 1.5));
        painter.setBrush(QColor(250, 200, 40));
        painter.drawPath(sign);
        painter.setPen(QPen(QColor(40, 30, 0), 5, Qt::SolidLine, Qt::RoundCap));
        const double cx = box.center().x();
        painter.drawLine(QPointF(cx, box.top() + box.height() * 0.35),
                         QPointF(cx, box.top() + box.height() * 0.68));
        painter.drawPoint(QPointF(cx, box.top() + box.height() * 0.84));
    }

private:
    double m_intensity = 0;
};

// The frameless panel the sheet's view lies in. Closing it takes the sheet
// down (an unanswered close reads as cancelled).
class KRConfirmOperationController::Panel : public ui::KRAlertHUDWindow
{
public:
    Panel(KRConfirmOperationController *owner, const QRectF &frame, QWidget *parent)
        : ui::KRAlertHUDWindow(frame, 0, parent)
        , m_owner(owner)
    {}
    KRConfirmOperationController *m_owner;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        ui::KRAlertHUDWindow::closeEvent(event);
        if (m_owner)
            m_owner->windowWillClose();
    }
};

std::unique_ptr<KRConfirmOperationController>
KRConfirmOperationController::make(PaneHost *mainWindow, bool ignore)
{
    if (!ignore && applicationSide().userDefaultBool(QStringLiteral("DoNotConfirmOperations")))
        return nullptr;
    return std::unique_ptr<KRConfirmOperationController>(
        new KRConfirmOperationController(mainWindow, ignore));
}

KRConfirmOperationController::KRConfirmOperationController(PaneHost *mainWindow, bool ignore)
    : m_mainWC(mainWindow)
    , m_showDontAsk(!ignore)
{
    if (mainWindow)
        m_mainWindow = mainWindow->window();
    awakeFromNib();
}

KRConfirmOperationController::~KRConfirmOperationController()
{
    if (m_panel)
        m_panel->m_owner = nullptr;
    if (m_modalLoop)
        m_modalLoop->quit();
    delete m_panel;
    delete m_parentOverlay;
    delete m_blurWindow;
}

QWidget *KRConfirmOperationController::window() const
{
    return m_panel;
}

QWidget *KRConfirmOperationController::iconView() const
{
    return m_iconView;
}

double KRConfirmOperationController::pulseIntensity() const
{
    return m_iconView ? m_iconView->intensity() : 0;
}

void KRConfirmOperationController::awakeFromNib()
{
    m_effects = applicationSide().layerEffectsEnabled();
    const bool animate = m_effects && applicationSide().showToolAnimations();

    // The blur window covers the main window's content.
    QWidget *content = m_mainWindow ? ui::QMBlurExtensions::contentView(m_mainWindow) : nullptr;
    QRect area(0, 0, int(kPanelWidth), int(kPanelHeight));
    if (content)
        area = QRect(content->mapToGlobal(QPoint(0, 0)), content->size());
    m_blurWindow = new QWidget(m_mainWindow, Qt::Tool | Qt::FramelessWindowHint);
    // Without a compositing manager a see-through window is black: the
    // blur window then shows the blurred picture of the main window.
    m_translucent = applicationSide().windowTranslucency();
    if (m_translucent)
        m_blurWindow->setAttribute(Qt::WA_TranslucentBackground);
    m_blurWindow->setAutoFillBackground(false);
    m_blurWindow->setGeometry(area);

    // The panel: centred on the blur window, its top at the blur window's top.
    m_panel = new Panel(this, QRectF(), m_blurWindow);
    m_panel->setWindowFlag(Qt::Tool, true);
    m_panel->setWindowModality(Qt::ApplicationModal);
    const QRect panelFrame(area.x() + int((area.width() - kPanelWidth) / 2),
                           area.y(),
                           int(kPanelWidth),
                           int(kPanelHeight));
    m_panel->setGeometry(panelFrame);
    m_panel->setMinimumSize(panelFrame.size());

    m_contentView = new ui::KRAlertView(QRectF(0, 0, kPanelWidth, kPanelHeight), animate);
    m_iconView = new PulsingIconView(m_contentView);
    setWidgetFrame(m_iconView, kIconFrame);
    m_titleText = new ui::TextField(m_contentView);
    setWidgetFrame(m_titleText, kTitleFrame);
    m_warningText = new WrappingTextField(m_contentView);
    setWidgetFrame(m_warningText, kWarningFrame);
    m_descriptionText = new WrappingTextField(m_contentView);
    setWidgetFrame(m_descriptionText, kDescriptionFrame);
    m_okButton = new ui::HUDButton(m_contentView);
    setWidgetFrame(m_okButton, kOKFrame);
    m_cancelButton = new ui::HUDButton(m_contentView);
    setWidgetFrame(m_cancelButton, kCancelFrame);
    m_alternateButton = new ui::HUDButton(m_contentView);
    setWidgetFrame(m_alternateButton, QRectF(kOKFrame.x() - 108, kOKFrame.y(), 96, 28));
    m_alternateButton->hide();
    m_panel->setContentView(m_contentView);
    m_okButton->setProperty("tag", kDefaultTag);
    m_cancelButton->setProperty("tag", kCancelTag);
    m_alternateButton->setProperty("tag", kAlternateTag);
    for (ui::CellButton *button : {m_okButton, m_cancelButton, m_alternateButton})
        connect(button, &QAbstractButton::clicked, this, [this, button] { buttonClicked(button); });

    if (m_effects) {
        m_orderIn
            = new ui::RevealTransition(m_contentView, ui::RevealTransition::From::Top, true, 0.1);
        m_orderOut = new ui::RevealTransition(
            m_contentView, ui::RevealTransition::From::Bottom, false, 0.05);
        // The glow pulses for as long as the sheet lives.
        m_pulse = new QVariantAnimation(this);
        m_pulse->setObjectName(QStringLiteral("pulseAnimation"));
        m_pulse->setStartValue(0.0);
        m_pulse->setEndValue(0.8);
        m_pulse->setDuration(1000);
        m_pulse->setEasingCurve(QEasingCurve::InOutQuad);
        m_pulse->setLoopCount(1);
        connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            m_iconView->setIntensity(v.toDouble());
        });
        // Auto-reversing: each pass runs the other way.
        connect(m_pulse, &QVariantAnimation::finished, this, [this] {
            m_pulse->setDirection(m_pulse->direction() == QAbstractAnimation::Forward
                                      ? QAbstractAnimation::Backward
                                      : QAbstractAnimation::Forward);
            m_pulse->start();
        });
        m_pulse->start();
    }

    m_buttonSpacing = m_cancelButton->geometry().x()
                      - (m_okButton->geometry().x() + m_okButton->geometry().width());

    m_okButton->setAttributedTitle(
        ui::TextFormat::attributedAlertButtonTitle(app::localized("Continue")));
    m_cancelButton->setAttributedTitle(
        ui::TextFormat::attributedAlertButtonTitle(app::localized("Cancel")));
    m_titleText->setAttributedStringValue(
        ui::TextFormat::attributedAlertTitle(app::localized("Warning")));
    setWarningTitle(app::localized("The operation you are about to perform may cause data loss."));
    setMessage(app::localized(
        "If the computer is turned off or a volume error occurs while this operation is in "
        "progress, data may be lost. Please make sure you have a current backup of your data. "
        "Korvane's Duplication tool can make a copy of your drive."));
}

void KRConfirmOperationController::setTitle(const QString &)
{
    // The sheet's title is always the same; callers' titles are not shown.
}

void KRConfirmOperationController::setWarningTitle(const QString &text)
{
    m_warningText->setAttributedStringValue(ui::TextFormat::attributedAlertWarning(text));
}

void KRConfirmOperationController::setMessage(const QString &text)
{
    m_message = text;
    const QString shown = m_target.isEmpty()    ? m_message
                          : m_message.isEmpty() ? m_target
                                                : m_target + QLatin1Char(' ') + m_message;
    m_descriptionText->setAttributedStringValue(ui::TextFormat::attributedAlertDescription(shown));
    fitDescription();
}

void KRConfirmOperationController::fitDescription()
{
    // A description longer than its place (a long target's names) makes the
    // sheet taller, the buttons moving down with it: no line is cut off.
    auto *field = static_cast<WrappingTextField *>(m_descriptionText);
    const int extra = field->neededHeight() - field->height();
    if (extra <= 0 || !m_okButton || !m_contentView || !m_panel)
        return;
    field->resize(field->width(), field->height() + extra);
    for (QWidget *button : {static_cast<QWidget *>(m_okButton),
                            static_cast<QWidget *>(m_cancelButton),
                            static_cast<QWidget *>(m_alternateButton)})
        button->move(button->x(), button->y() + extra);
    m_contentView->resize(m_contentView->width(), m_contentView->height() + extra);
    // The plate behind the texts and its shadow follow.
    if (ui::ImageView *plate = m_contentView->backgroundImageView()) {
        plate->setImage(heightenedImage(plate->image(), extra));
        plate->resize(m_contentView->size());
    }
    if (QWidget *shadow = m_contentView->shadowImageView())
        shadow->move(shadow->x(), m_contentView->height() - shadow->height());
    m_panel->setMinimumSize(m_panel->width(), m_panel->height() + extra);
    m_panel->resize(m_panel->width(), m_panel->height() + extra);
}

void KRConfirmOperationController::setTarget(const QString &sentence)
{
    m_target = sentence;
    setMessage(m_message);
}

void KRConfirmOperationController::setMessageWithMedia(const media::ExtFSMedia &medium)
{
    // The medium by the name its row shows, with its drive.
    setMessage(
        app::localized("Continuing will destroy all data on %1. Please make sure you have a "
                       "current backup of your data. Korvane's Duplication tool can make a copy "
                       "of your disk.")
            .arg(app::targetPhrase(medium)));
    setWarningTitle(
        app::localized("The operation you are about to perform will destroy all data."));
}

void KRConfirmOperationController::setDestructiveMessageWithPath(const QString &path)
{
    setDestructiveMessageWithPaths(QStringList{path});
}

void KRConfirmOperationController::setDestructiveMessageWithPaths(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    if (paths.size() == 1) {
        const QFileInfo info(paths.first());
        const QString name = info.fileName();
        if (info.isDir())
            setMessage(
                app::localized("Continuing will destroy every item in the folder '%1' and its "
                               "sub-folders. Please make sure you have a current backup of the "
                               "folder.")
                    .arg(name));
        else
            setMessage(app::localized("Continuing will destroy the file '%1'. Please make sure you "
                                      "have a current backup of the file.")
                           .arg(name));
    } else {
        setMessage(
            app::localized("Continuing will destroy %1 items. In addition, every item "
                           "contained in all folders will be destroyed. Please make sure you "
                           "have a current backup of all items.")
                .arg(paths.size()));
    }
    setWarningTitle(
        app::localized("The operation you are about to perform will destroy all data."));
}

double KRConfirmOperationController::fittedWidth(ui::CellButton *button)
{
    return button->sizeHint().width() + kButtonPadding;
}

void KRConfirmOperationController::setOKButtonTitle(const QString &title)
{
    m_okButton->setAttributedTitle(ui::TextFormat::attributedAlertButtonTitle(title));
    const QRect old = m_okButton->geometry();
    const int width = int(std::lround(fittedWidth(m_okButton)));
    const int right = old.x() + old.width();
    m_okButton->setGeometry(right - width, old.y(), width, old.height());
    if (m_alternateButton->isVisibleTo(m_contentView))
        setAlternateButtonTitle(m_alternateButton->title());
}

void KRConfirmOperationController::setCancelButtonTitle(const QString &title)
{
    m_cancelButton->setAttributedTitle(ui::TextFormat::attributedAlertButtonTitle(title));
}

void KRConfirmOperationController::setAlternateButtonTitle(const QString &title)
{
    m_alternateButton->show();
    m_alternateButton->setAttributedTitle(ui::TextFormat::attributedAlertButtonTitle(title));
    const QRect old = m_alternateButton->geometry();
    const int width = int(std::lround(fittedWidth(m_alternateButton)));
    const int left = m_okButton->geometry().x() - int(std::lround(m_buttonSpacing)) - width;
    m_alternateButton->setGeometry(left, old.y(), width, old.height());
    fitButtonRow();
}

void KRConfirmOperationController::fitButtonRow()
{
    // Long titles (a defragment's "Defrag Without Disk Check" beside "Check
    // Disk and Defrag") would push the alternate button past the panel's left
    // edge. The row keeps the icon's left margin: first the two widened
    // buttons give up their extra width down to a small padding, then the
    // panel grows wider, the buttons keeping their place from the right.
    if (!m_alternateButton->isVisibleTo(m_contentView))
        return;
    const int margin = m_iconView->x();
    int overflow = margin - m_alternateButton->x();
    if (overflow <= 0)
        return;
    const int spacing = int(std::lround(m_buttonSpacing));
    const int minimum = int(kMinimumButtonPadding);
    const QRect ok = m_okButton->geometry();
    const QRect alt = m_alternateButton->geometry();
    const int okSpare = std::max(0, ok.width() - m_okButton->sizeHint().width() - minimum);
    const int altSpare = std::max(0, alt.width() - m_alternateButton->sizeHint().width() - minimum);
    int altCut = std::min(altSpare, (overflow + 1) / 2);
    const int okCut = std::min(okSpare, overflow - altCut);
    altCut = std::min(altSpare, overflow - okCut);
    const int right = ok.x() + ok.width();
    m_okButton->setGeometry(right - (ok.width() - okCut), ok.y(), ok.width() - okCut, ok.height());
    const int altWidth = alt.width() - altCut;
    m_alternateButton->setGeometry(
        m_okButton->x() - spacing - altWidth, alt.y(), altWidth, alt.height());
    overflow = margin - m_alternateButton->x();
    if (overflow <= 0)
        return;

    // Wider: the texts take the new width, the buttons move right with the
    // panel's right edge; the panel stays centred on the window.
    m_contentView->resize(m_contentView->width() + overflow, m_contentView->height());
    if (ui::ImageView *background = m_contentView->backgroundImageView()) {
        background->setGeometry(m_contentView->rect());
        background->setImage(widenedImage(background->image(), overflow));
        if (ui::ImageView *shadow = m_contentView->shadowImageView()) {
            shadow->resize(background->width(), shadow->height());
            shadow->setImage(widenedImage(shadow->image(), overflow));
        }
    }
    for (QWidget *text : {static_cast<QWidget *>(m_titleText),
                          static_cast<QWidget *>(m_warningText),
                          static_cast<QWidget *>(m_descriptionText)})
        text->resize(text->width() + overflow, text->height());
    for (QWidget *button : {static_cast<QWidget *>(m_okButton),
                            static_cast<QWidget *>(m_cancelButton),
                            static_cast<QWidget *>(m_alternateButton)})
        button->move(button->x() + overflow, button->y());
    const QRect panel = m_panel->geometry();
    const QRect wider(
        panel.x() - overflow / 2, panel.y(), panel.width() + overflow, panel.height());
    m_panel->setMinimumSize(wider.size());
    m_panel->setGeometry(wider);
}

void KRConfirmOperationController::setCustomContentView(QWidget *view)
{
    if (!view)
        return;
    const int h = view->height();
    const QRect ok = m_okButton->geometry();
    const QRect icon = m_iconView->geometry();
    const int gap = int(std::floor(double(ok.y()) - (icon.y() + icon.height())));
    const int up = h / 2;
    for (QWidget *w : {static_cast<QWidget *>(m_titleText),
                       static_cast<QWidget *>(m_warningText),
                       static_cast<QWidget *>(m_descriptionText),
                       static_cast<QWidget *>(m_iconView)})
        w->move(w->x(), w->y() - up);
    for (QWidget *w : {m_okButton, m_cancelButton})
        w->move(w->x(), w->y() + (up - gap));
    const QRect cancel = m_cancelButton->geometry();
    const int left = m_iconView->x();
    view->setParent(m_contentView);
    view->setGeometry(left, cancel.y() - h, cancel.x() + cancel.width() - left, h);
    view->show();
}

ui::KRViewAnimation *KRConfirmOperationController::fadeOverlay(QWidget *overlay,
                                                               ui::ViewAnimationEffect effect)
{
    ui::ViewAnimationDescription fade;
    fade.target = overlay;
    fade.effect = effect;
    auto *animation = new ui::KRViewAnimation({fade}, this);
    animation->setDuration(0.25);
    animation->setAnimationBlockingMode(ui::AnimationBlockingMode::NonBlocking);
    animation->setDeletesWhenFinished(true);
    animation->startAnimation();
    return animation;
}

void KRConfirmOperationController::showWindow()
{
    if (m_showing)
        return;
    m_showing = true;
    m_answered = false;
    const bool animate = m_effects && applicationSide().showToolAnimations();

    m_blurWindow->show();
    m_blurWindow->raise();
    if ((m_effects || !m_translucent) && m_mainWindow) {
        QWidget *blur = animate ? ui::QMBlurExtensions::gaussianBlurForWindow(m_mainWindow)
                                : ui::QMBlurExtensions::staticGaussianBlurForWindow(m_mainWindow);
        m_parentOverlay = blur;
        if (blur) {
            blur->setParent(m_blurWindow);
            blur->move(0, 0);
            blur->show();
            if (animate) {
                // The blur fades in over the window.
                m_overlayAnimation = fadeOverlay(blur, ui::ViewAnimationEffect::FadeIn);
                gui::waitInEventLoopFor(0.3);
            }
        }
    }

    PerformAnimationController *perform
        = m_mainWC && m_mainWC->currentTool() ? m_mainWC->currentTool()->performAC() : nullptr;
    if (perform)
        perform->pause();

    // Without a compositing manager the panel's clear corners would show
    // black: it shows the blurred window under it there instead.
    if (!m_translucent && m_parentOverlay) {
        const QPoint offset = m_panel->geometry().topLeft() - m_blurWindow->geometry().topLeft();
        m_panel->setBackdrop(m_parentOverlay->grab(QRect(offset, m_panel->size())).toImage());
    }
    m_contentView->show();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    if (animate && m_orderIn)
        m_orderIn->start();

    if (!m_answered)
        gui::waitInEventLoopFor(0.15);
    if (!m_answered && m_showing) {
        QEventLoop loop;
        m_modalLoop = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_modalLoop = nullptr;
    }
}

void KRConfirmOperationController::buttonClicked(ui::CellButton *button)
{
    if (!m_showing || m_answered)
        return;
    m_answered = true;
    m_retVal = button->property("tag").toInt();
    if (m_modalLoop)
        m_modalLoop->quit();
    if (m_effects && applicationSide().showToolAnimations()) {
        if (m_orderOut)
            m_orderOut->start();
        gui::waitInEventLoopFor(0.1);
    }
    m_panel->close();
}

void KRConfirmOperationController::withdraw()
{
    if (!m_showing || m_answered)
        return;
    m_answered = true;
    m_retVal = kDefaultTag;
    if (m_modalLoop)
        m_modalLoop->quit();
    m_panel->close();
}

void KRConfirmOperationController::windowWillClose()
{
    if (!m_showing)
        return;
    m_showing = false;
    if (m_modalLoop)
        m_modalLoop->quit();
    // The panel keeps its view for a later look; only the overlay goes
    // (fading out over the window when the sheet animates).
    if (m_effects && applicationSide().showToolAnimations() && m_parentOverlay) {
        QPointer<QWidget> overlay = m_parentOverlay;
        m_parentOverlay = nullptr;
        if (m_overlayAnimation)
            m_overlayAnimation->stopAnimation();
        m_overlayAnimation = fadeOverlay(overlay, ui::ViewAnimationEffect::FadeOut);
        gui::waitInEventLoopFor(0.25);
        delete overlay;
    } else {
        delete m_parentOverlay;
    }
    if (m_orderIn)
        m_orderIn->setProgress(1.0);
    m_contentView->clearMask();
    m_blurWindow->hide();
    PerformAnimationController *perform
        = m_mainWC && m_mainWC->currentTool() ? m_mainWC->currentTool()->performAC() : nullptr;
    if (perform)
        perform->resume();
}

} // namespace kr::app
