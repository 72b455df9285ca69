#pragma once

// The banner over a finished tool: a dark rounded window with an icon and
// one line saying that the tool completed, was canceled or failed, centred
// over the tool's animation view. It is a frameless tool window parented to
// the main window (so it counts as one of its child windows): never active,
// clear, without shadow, letting every click through to the window below,
// and following the main window's moves and resizes. One banner serves the
// whole application; it stays up until closed. Main thread.

#include "uikit/kitview.h"

#include <QObject>
#include <QPointer>

namespace kr::ui {

class ImageView;
class TextField;

// The banner's background: black at alpha 0.9, radius 10, a 2-point white
// outline inside the bounds.
class KRSuccessView : public KitView
{
public:
    explicit KRSuccessView(QWidget *parent = nullptr);

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
};

// The banner window: refuses to become key or main, ignores the mouse.
class KRSuccessWindow : public QWidget
{
public:
    explicit KRSuccessWindow(QWidget *parentWindow);
    bool canBecomeKeyWindow() const { return false; }
    bool canBecomeMainWindow() const { return false; }

protected:
    // A window system that activates it anyway gets the main window back.
    bool event(QEvent *event) override;
};

// The outlets of the "CompleteAlert" interface: the content view holding
// the message line and the icon; the icon's x is the banner's left and
// right margin.
struct CompleteAlertOutlets
{
    KRSuccessView *contentView = nullptr;
    TextField *textField = nullptr;
    ImageView *imageView = nullptr;
};
CompleteAlertOutlets buildCompleteAlert();

class KRSuccessAlert : public QObject
{
public:
    // Banner types the tool pane passes.
    enum Type { Success = 0, Failed = 1, Canceled = 2 };

    static KRSuccessAlert &sharedAlert();
    // Closes the shared banner if one was ever made; makes none.
    static void closeShared();

    // Shows the banner over `view` (a view in a window), or updates it in
    // place when it is already up.
    void showAboveView(QWidget *view, const QString &toolTitle, int type);
    // Hides the banner and forgets the view; harmless when never shown.
    void close();
    // The banner's frame in y-up screen coordinates: the content's size
    // centred over the view.
    QRectF calculateWindowFrame() const;
    // The main window was resized or moved: the banner follows.
    void parentWindowDidResize();

    // "%@ completed successfully", "%@ canceled" or "%@ failed" with the
    // tool's title, and the icon's resource name.
    static QString textForType(int type, const QString &toolTitle);
    static QString imageNameForType(int type);

    KRSuccessView *contentView() const { return m_outlets.contentView; }
    TextField *textField() const { return m_outlets.textField; }
    ImageView *imageView() const { return m_outlets.imageView; }
    KRSuccessWindow *window() const { return m_window; }
    QWidget *aboveView() const { return m_aboveView; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    KRSuccessAlert();
    ~KRSuccessAlert() override;
    static void destroyShared();

    CompleteAlertOutlets m_outlets;
    QPointer<KRSuccessWindow> m_window;
    QPointer<QWidget> m_aboveView;
    QPointer<QWidget> m_observed;
};

} // namespace kr::ui
