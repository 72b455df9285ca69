#pragma once

// The question a disk tool asks before it changes or destroys data: a
// heads-up panel with an icon, the title "Warning", a bold warning line, a
// description and two or three buttons, laid over a blurred copy of the main
// window's content and run modally, so nothing else in the application takes
// input until the user answers.
//
// One sheet per question: make it, fill in the texts, showWindow(), read
// didUserCancel() or clickedButton(), let it go. make() answers no sheet when
// the user turned confirmations off ("DoNotConfirmOperations"); the caller
// then goes on as if the user had agreed. Main thread only.

#include "media/extfsmedia.h"
#include "uikit/viewanimation.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <memory>

class QEventLoop;
class QVariantAnimation;
class QWidget;

namespace kr::ui {
class CellButton;
class ImageView;
class KRAlertHUDWindow;
class KRAlertView;
class TextField;
} // namespace kr::ui

namespace kr::app {

class PaneHost;

// The sheet's icon: a caution sign with a glow ("krpulse") whose intensity
// the sheet animates while layer effects are on.
class PulsingIconView;

class KRConfirmOperationController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool showDontAsk READ showDontAsk)

public:
    // Button tags.
    static constexpr int kDefaultTag = 1;
    static constexpr int kCancelTag = 0;
    static constexpr int kAlternateTag = -1;
    // Extra width of the default and alternate buttons beyond their fit.
    static constexpr double kButtonPadding = 40;
    // The least of that extra width a button keeps when the row must shrink
    // to fit the panel.
    static constexpr double kMinimumButtonPadding = 16;

    // No sheet when `ignoreUserConfirmPreference` is false and the setting
    // "DoNotConfirmOperations" is on. `mainWindow` is the window the sheet
    // lies over (none: the sheet stands alone).
    static std::unique_ptr<KRConfirmOperationController>
    make(PaneHost *mainWindow, bool ignoreUserConfirmPreference = false);
    ~KRConfirmOperationController() override;

    // --- Texts and buttons -------------------------------------------------
    // The title always reads "Warning"; a caller's title is not shown.
    void setTitle(const QString &title);
    void setWarningTitle(const QString &text);
    void setMessage(const QString &text);
    // Names what the operation changes ahead of the description, a
    // sentence such as "Continuing will defragment the volume 'Travel' on
    // the drive 'Backup Disk'."; it stays ahead of any later message.
    void setTarget(const QString &sentence);
    // Both lines for an operation that erases `medium`, named with its
    // drive.
    void setMessageWithMedia(const media::ExtFSMedia &medium);
    void setDestructiveMessageWithPath(const QString &path);
    void setDestructiveMessageWithPaths(const QStringList &paths);
    void setOKButtonTitle(const QString &title);
    void setCancelButtonTitle(const QString &title);
    void setAlternateButtonTitle(const QString &title);
    // Makes room for `view` between the texts and the buttons and adds it.
    void setCustomContentView(QWidget *view);

    // --- Running -----------------------------------------------------------
    // Shows the sheet; returns after a button was clicked or the panel was
    // closed.
    void showWindow();
    int clickedButton() const { return m_retVal; }
    bool didUserCancel() const { return m_retVal == kCancelTag; }
    bool showDontAsk() const { return m_showDontAsk; }
    bool isShowing() const { return m_showing; }

    // --- Parts (for the tests and the gallery) -----------------------------
    QWidget *window() const;
    QWidget *blurWindow() const { return m_blurWindow; }
    ui::KRAlertView *contentView() const { return m_contentView; }
    ui::TextField *titleText() const { return m_titleText; }
    ui::TextField *warningText() const { return m_warningText; }
    ui::TextField *descriptionText() const { return m_descriptionText; }
    ui::CellButton *okButton() const { return m_okButton; }
    ui::CellButton *cancelButton() const { return m_cancelButton; }
    ui::CellButton *alternateButton() const { return m_alternateButton; }
    QWidget *iconView() const;
    QWidget *parentOverlay() const { return m_parentOverlay; }
    double buttonSpacing() const { return m_buttonSpacing; }
    // The glow's running animation, none without layer effects.
    QVariantAnimation *pulseAnimation() const { return m_pulse; }
    // The content's transitions (with layer effects only): revealed from
    // the top in 0.1 s as it orders in, covered from the bottom in 0.05 s as
    // it orders out.
    ui::RevealTransition *orderInTransition() const { return m_orderIn; }
    ui::RevealTransition *orderOutTransition() const { return m_orderOut; }
    // The blur's fade in or out while it runs (animated sheets only).
    ui::KRViewAnimation *overlayAnimation() const { return m_overlayAnimation; }
    double pulseIntensity() const;

    void buttonClicked(ui::CellButton *button);
    // Takes the sheet away as if its default button had been clicked: the
    // question no longer stands.
    void withdraw();

private:
    KRConfirmOperationController(PaneHost *mainWindow, bool ignore);
    void awakeFromNib();
    void windowWillClose();
    static double fittedWidth(ui::CellButton *button);
    // Keeps the button row inside the panel's margins.
    void fitButtonRow();
    // Makes room for the whole description, below it the buttons.
    void fitDescription();
    class Panel;

    QPointer<QWidget> m_mainWindow;
    PaneHost *m_mainWC = nullptr;
    QPointer<QWidget> m_blurWindow;
    Panel *m_panel = nullptr;
    ui::KRAlertView *m_contentView = nullptr;
    ui::TextField *m_titleText = nullptr;
    ui::TextField *m_warningText = nullptr;
    ui::TextField *m_descriptionText = nullptr;
    // The description: what the operation changes, then the message.
    QString m_target;
    QString m_message;
    ui::CellButton *m_okButton = nullptr;
    ui::CellButton *m_cancelButton = nullptr;
    ui::CellButton *m_alternateButton = nullptr;
    PulsingIconView *m_iconView = nullptr;
    QPointer<QWidget> m_parentOverlay;
    QVariantAnimation *m_pulse = nullptr;
    ui::KRViewAnimation *fadeOverlay(QWidget *overlay, ui::ViewAnimationEffect effect);
    ui::RevealTransition *m_orderIn = nullptr;
    ui::RevealTransition *m_orderOut = nullptr;
    QPointer<ui::KRViewAnimation> m_overlayAnimation;
    QEventLoop *m_modalLoop = nullptr;
    int m_retVal = kCancelTag;
    bool m_showDontAsk = true;
    bool m_answered = false;
    bool m_showing = false;
    bool m_effects = false;
    bool m_translucent = true;
    double m_buttonSpacing = 0;
};

} // namespace kr::app
