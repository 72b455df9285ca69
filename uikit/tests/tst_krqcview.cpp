/*
 * Sends hand-built mouse, leave and drag events to a KRQCView and checks what comes out at its
 * delegate, at a fake files receiver and in a hosted composition. The fixture wires a recording
 * delegate to a 200 by 100 view before each test, so the expected coordinates follow from that
 * size. Events are delivered synchronously and their effects can be checked on the next line,
 * except for dropped paths, which arrive only once the event loop has run. Mouse events carry
 * explicit timestamps, because the click counts depend on the time between them.
 */
#include "kittest.h"
#include "uikit/krqcview.h"
#include "uikit/openfilesreceiver_fake.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <memory>

using namespace kr::ui;
using kr::ui::test::activate;

namespace {

class RecordingDelegate : public KRQCViewDelegate
{
public:
    // Keeps the calls in arrival order, so the tests can check both how often the view reported
    // and what it reported.
    void trackMouse(const QPointF &point, qint64 clickCount) override
    {
        tracks.append({point, clickCount});
    }
    void updateHoverNumber(qint32 number) override { hovers.append(number); }

    QList<std::pair<QPointF, qint64>> tracks;
    QList<qint32> hovers;
};

// A composition that fills its canvas with its "Color" input.
class SolidComposition : public Composition
{
public:
    SolidComposition()
    {
        addInputPort("Color", QColor(Qt::darkCyan));
        addOutputPort("Frames", 0);
    }
    // Each call adds one to "Frames", so the output doubles as a count of the frames drawn since
    // construction, starting from 0.
    void renderFrame(QPainter &painter, const QSizeF &size, double) override
    {
        painter.fillRect(QRectF(QPointF(0, 0), size), valueForInputKey("Color").value<QColor>());
        setOutputValue("Frames", valueForOutputKey("Frames").toInt() + 1);
    }
};

class CompositionView : public ::testing::Test
{
protected:
    CompositionView()
    {
        view.resize(200, 100);
        view.setDelegate(&delegate);
        view.setAcceptDrops(true);
    }

    // The button argument names what caused the event, which for a move is no button, while
    // buttons gives the state afterwards. That is why callers pass Qt::NoButton for a release and
    // for a move without a drag, and leave the default for presses and drags.
    void send(QEvent::Type type, QPointF pos, ulong time, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, pos, view.mapToGlobal(pos), button, buttons, Qt::NoModifier);
        // Without a set time, the click counting would have no defined intervals to work with.
        event.setTimestamp(time);
        QApplication::sendEvent(&view, &event);
    }

    // The returned pointer stays owned by m_data and is valid until the fixture is destroyed;
    // callers must not delete it.
    QMimeData *files(const QStringList &urls)
    {
        auto *data = new QMimeData;
        QList<QUrl> list;
        for (const QString &u : urls)
            list.append(QUrl(u));
        data->setUrls(list);
        m_data.emplace_back(data);
        return data;
    }

    // Plays a whole drop as Qt does: the drop event follows only if the enter was accepted. A
    // false result can therefore come from either step. In between, it checks that the view picked
    // copy although move was offered too, and that the frame rate is down to 0.1 while the drag is
    // over the view.
    bool drop(QMimeData *data)
    {
        QDragEnterEvent enter(
            QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &enter);
        if (!enter.isAccepted())
            return false;
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        EXPECT_EQ(view.maxRenderingFrameRate(), 0.1);
        QDropEvent event(
            QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }

    // Declared before the view, so it is destroyed after it and the pointer given to setDelegate
    // stays valid for the view's whole life.
    RecordingDelegate delegate;
    KRQCView view;
    // Drag and drop events do not own their mime data, so it is kept here until the test ends.
    std::vector<std::unique_ptr<QMimeData>> m_data;
};

} // namespace

TEST_F(CompositionView, MoveReportsThePointInViewCoordinatesWithCountZero)
{
    // Moves are reported only while the view's window is active, so this has to come before the
    // first event.
    ASSERT_TRUE(activate(&view));
    send(QEvent::MouseMove, QPointF(30, 20), 1000, Qt::NoButton);
    ASSERT_EQ(delegate.tracks.size(), 1);
    // The view is 100 high, so Qt's y of 20, counted from the top, becomes 100 - 20 = 80.
    EXPECT_EQ(delegate.tracks[0].first, QPointF(30, 80)); // y-up
    EXPECT_EQ(delegate.tracks[0].second, 0);

    // Not while tracking is removed.
    view.removeTrackingRect();
    send(QEvent::MouseMove, QPointF(31, 20), 1010, Qt::NoButton);
    EXPECT_EQ(delegate.tracks.size(), 1);
}

TEST_F(CompositionView, InactiveWindowReportsNoMoves)
{
    // The view is shown first and the other window activated afterwards, which leaves the view
    // visible but inactive.
    view.show();
    QWidget other;
    ASSERT_TRUE(activate(&other));
    send(QEvent::MouseMove, QPointF(30, 20), 1000, Qt::NoButton);
    EXPECT_TRUE(delegate.tracks.isEmpty());
}

TEST_F(CompositionView, ReleaseReportsItsClickCount)
{
    send(QEvent::MouseButtonPress, QPointF(10, 10), 1000);
    // The first release ends a single click and is reported with count 1, before it is known that
    // a second click follows.
    send(QEvent::MouseButtonRelease, QPointF(10, 10), 1050, Qt::NoButton);
    // Qt's order for a double click: press, release, press, double click, release.
    send(QEvent::MouseButtonPress, QPointF(11, 10), 1100);
    // The second press is one pixel and 100 ms away from the first, and still belongs to the same
    // click series, so its release counts 2.
    send(QEvent::MouseButtonDblClick, QPointF(11, 10), 1100);
    send(QEvent::MouseButtonRelease, QPointF(11, 10), 1150, Qt::NoButton);
    ASSERT_EQ(delegate.tracks.size(), 2);
    EXPECT_EQ(delegate.tracks[0].second, 1);
    EXPECT_EQ(delegate.tracks[1].second, 2);
    EXPECT_EQ(delegate.tracks[1].first, QPointF(11, 90));

    // Past the double-click interval the count starts again.
    const ulong later = 1150 + QApplication::doubleClickInterval() + 1;
    // This press comes more than one interval after both the last press at 1100 and the last
    // release at 1150, so it opens a new series.
    send(QEvent::MouseButtonPress, QPointF(11, 10), later);
    send(QEvent::MouseButtonRelease, QPointF(11, 10), later + 10, Qt::NoButton);
    EXPECT_EQ(delegate.tracks.last().second, 1);
}

TEST_F(CompositionView, ReleaseAfterADragCountsZeroAndReportsNothing)
{
    send(QEvent::MouseButtonPress, QPointF(10, 10), 1000);
    // Five pixels past Qt's drag threshold with the left button held, so the press no longer
    // counts as a click.
    send(QEvent::MouseMove, QPointF(10 + QApplication::startDragDistance() + 5, 10), 1020);
    send(QEvent::MouseButtonRelease, QPointF(40, 10), 1050, Qt::NoButton);
    // Covers the move as well as the release: neither may reach the delegate.
    EXPECT_TRUE(delegate.tracks.isEmpty());
}

TEST_F(CompositionView, LeavingReportsMinusOneEvenWithNothingHovered)
{
    ASSERT_TRUE(activate(&view));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    // No hover number was reported before, yet the leave still sends -1, exactly once.
    EXPECT_EQ(delegate.hovers, QList<qint32>{-1});
}

TEST_F(CompositionView, FrameRateDropsDuringADragAndReturnsAfter)
{
    QMimeData *data = files({"file:///tmp/a"});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &enter);
    EXPECT_EQ(view.maxRenderingFrameRate(), 0.1);
    QDragMoveEvent move(
        QPoint(6, 6), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    EXPECT_TRUE(move.isAccepted());
    // Both actions are offered here, and the view has to settle on copy again for the move, not
    // just on entering.
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    QDragLeaveEvent leave;
    QApplication::sendEvent(&view, &leave);
    // Nothing in this test sets a rate, so 30 is what the view goes back to by itself.
    EXPECT_EQ(view.maxRenderingFrameRate(), 30.0);
}

TEST_F(CompositionView, AcceptedDropHandsPathsOverOnTheNextLoopTurn)
{
    FakeOpenFilesReceiver receiver;
    ASSERT_TRUE(drop(files({"file:///tmp/one", "file:///home/user/two words"})));
    EXPECT_EQ(view.maxRenderingFrameRate(), 30.0);
    EXPECT_TRUE(receiver.calls.isEmpty()); // not during the drop
    QCoreApplication::processEvents();
    // Both files arrive in one call, in the order of the URLs, as plain local paths without the
    // file scheme.
    ASSERT_EQ(receiver.calls.size(), 1);
    EXPECT_EQ(receiver.calls[0], (QStringList{"/tmp/one", "/home/user/two words"}));
}

TEST_F(CompositionView, DropWithoutLocalFilesIsRefused)
{
    FakeOpenFilesReceiver receiver;
    EXPECT_FALSE(drop(files({"https://example.org/file"})));
    // Holds whether the rate was never lowered or was lowered on entering and put back by the
    // refused drop.
    EXPECT_EQ(view.maxRenderingFrameRate(), 30.0);

    auto *text = new QMimeData;
    text->setText("not files");
    m_data.emplace_back(text);
    EXPECT_FALSE(drop(text)); // not even entered
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.calls.isEmpty());
}

TEST_F(CompositionView, HostsARegisteredComposition)
{
    CompositionRegistry::registerComposition("Solid",
                                             [] { return std::make_unique<SolidComposition>(); });
    // An unknown name makes loading fail with false; only the registered one gives the view a
    // composition.
    EXPECT_FALSE(view.loadComposition("Missing"));
    ASSERT_TRUE(view.loadComposition("Solid"));
    Composition *composition = view.composition();
    EXPECT_EQ(composition->inputKeys(), QStringList{"Color"});
    // A key without an input port is refused, and the result tells the caller so.
    EXPECT_FALSE(composition->setValueForInputKey("Nope", 1));
    EXPECT_TRUE(composition->setValueForInputKey("Color", QColor(Qt::magenta)));

    view.setMaxRenderingFrameRate(30.0);
    // 1000 ms / 30 = 33.3, cut to whole milliseconds.
    EXPECT_EQ(view.frameInterval(), 33);
    EXPECT_EQ(composition->maxFrameRate(), 30.0);
    view.startRendering();
    EXPECT_TRUE(view.isRendering());
    view.pauseRendering();
    EXPECT_TRUE(composition->isPaused());
    view.resumeRendering();
    const QImage image = kr::ui::test::renderView(&view);
    // The pixel is the middle of the 200 by 100 view. Magenta rather than the port's default dark
    // cyan shows that the value set above reached renderFrame.
    EXPECT_TRUE(kr::ui::test::colorNear(image.pixelColor(100, 50), Qt::magenta));
    // Only a lower bound, since the number of frames drawn by now depends on timing.
    EXPECT_GE(composition->valueForOutputKey("Frames").toInt(), 1);
    view.stopRendering();
    EXPECT_FALSE(view.isRendering());
}
