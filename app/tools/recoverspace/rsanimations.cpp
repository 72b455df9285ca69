/*
 * Draws two repeating animations in code, a lens gliding over drifting pages and names flying into
 * a box, and plays a registered drawing as a movie inside a widget. Each frame is computed from
 * the time passed in, so the movie only keeps a clock: play() and pause() add up the time run, a
 * timer emits frameChanged, the view repaints, and render() asks for the current time. A drawing
 * must be registered under its name before movieNamed() can find it. A separate frameless window
 * lets input pass through.
 */
#include "app/tools/recoverspace/rsanimations.h"

#include "platform/delayedcalls.h"

#include <QContextMenuEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kr::app {

namespace {

constexpr double kTwoPi = 2 * M_PI;

// Reads the clock that drives the delayed calls, so movie time moves with it. Only differences
// between two readings are used.
double delayedCallsSeconds()
{
    return std::chrono::duration<double>(DelayedCalls::main().now().time_since_epoch()).count();
}

// A document icon: a page with a folded corner, `rect` in y-up canvas
// coordinates (the painter runs y-up).
void drawPage(QPainter &p, const QRectF &rect, const QColor &paper, const QColor &line)
{
    // QRectF's bottom() is the larger y, which is the upper edge on a y-up canvas, so the cut
    // corner is at the top right. A page 18 wide loses 5.4 there.
    const double fold = rect.width() * 0.3;
    QPainterPath page;
    page.moveTo(rect.left(), rect.top());
    page.lineTo(rect.right(), rect.top());
    page.lineTo(rect.right(), rect.bottom() - fold);
    page.lineTo(rect.right() - fold, rect.bottom());
    page.lineTo(rect.left(), rect.bottom());
    page.closeSubpath();
    p.setPen(QPen(line, 1));
    p.setBrush(paper);
    p.drawPath(page);
}

} // namespace

// --- Search loop ---------------------------------------------------------------------

RSSearchLoopComposition::RSSearchLoopComposition()
{
    addOutputPort("LoopLength", kLoopLength);
}

QPointF RSSearchLoopComposition::lensCentre(const QSizeF &size, double time)
{
    // One sine across and one of twice the rate upwards trace a lying figure of eight. The path
    // starts and ends at the centre, so the loop has no jump; a quarter of the way through, the
    // lens is 0.32 of the width to the right, at mid height.
    const double phase = std::fmod(time, kLoopLength) / kLoopLength * kTwoPi;
    return {size.width() / 2 + size.width() * 0.32 * std::sin(phase),
            size.height() / 2 + size.height() * 0.18 * std::sin(2 * phase)};
}

void RSSearchLoopComposition::renderFrame(QPainter &p, const QSizeF &size, double time)
{
    p.save();
    // The canvas is y-up, as every composition's.
    p.fillRect(QRectF(QPointF(0, 0), size), Qt::black);
    p.setRenderHint(QPainter::Antialiasing);
    // fmod() keeps the sign of its argument, so a negative time is raised to 0 first.
    const double loop = std::fmod(std::max(time, 0.0), kLoopLength);

    // Three rows of files drifting left, seamless over the loop.
    const double pageW = 18, pageH = 22, gap = 14;
    const double pitch = pageW + gap;
    // The two spare columns cover the shift to the left and the half-pitch offset. A width of 320
    // with pitch 32 gives 10 + 2 = 12.
    const int columns = int(std::ceil(size.width() / pitch)) + 2;
    // The pages move a whole number of pitches, three, in one loop, and wrap after each. As the
    // pages are alike, a jump of one pitch is not seen; with pitch 32, half a loop is 48, which
    // wraps to 16.
    const double drift = std::fmod(loop / kLoopLength * pitch * 3, pitch);
    const QPointF lens = lensCentre(size, loop);
    for (int row = 0; row < 3; ++row) {
        // The middle row is centred, with the others 22 + 12 = 34 below and above it. Its x is
        // also set off by half a pitch, so the rows interlock.
        const double y = size.height() / 2 - pageH / 2 + (row - 1) * (pageH + 12);
        for (int c = 0; c < columns; ++c) {
            const double x = c * pitch - drift + (row % 2) * pitch / 2 - pitch;
            const QRectF page(x, y, pageW, pageH);
            const double d = std::hypot(page.center().x() - lens.x(), page.center().y() - lens.y());
            // Files under the lens light up.
            const double glow = std::clamp(1.0 - d / 60.0, 0.0, 1.0);
            // Blue rises less than red and green, so lit paper turns warm. At distance 30 the glow
            // is 0.5 and the colour (0.6, 0.58, 0.47); from 60 on it stays at the dark base.
            const QColor paper = QColor::fromRgbF(
                float(0.25 + 0.7 * glow), float(0.28 + 0.6 * glow), float(0.32 + 0.3 * glow));
            drawPage(p, page, paper, QColor(120, 130, 140));
        }
    }
    // The lens: a ring with a handle, a soft sheen inside.
    const double radius = std::min(size.width(), size.height()) * 0.2;
    QRadialGradient sheen(lens, radius);
    sheen.setColorAt(0, QColor(255, 255, 255, 70));
    sheen.setColorAt(1, QColor(255, 255, 255, 10));
    p.setBrush(sheen);
    p.setPen(QPen(QColor(220, 225, 235), 4));
    p.drawEllipse(lens, radius, radius);
    p.setPen(QPen(QColor(200, 205, 215), 7, Qt::SolidLine, Qt::RoundCap));
    // 0.72 of the radius along both axes is about 1.02 radii from the centre, so the handle begins
    // at the ring. Negative y leads down on this canvas.
    const QPointF handle = lens + QPointF(radius * 0.72, -radius * 0.72);
    p.drawLine(handle, handle + QPointF(radius * 0.6, -radius * 0.6));
    p.restore();
}

// --- Archiving -------------------------------------------------------------------------------

RSArchivingComposition::RSArchivingComposition()
{
    // Sample names are shown until the host turns TestMode off; after that an empty StringArray
    // draws the box alone.
    addInputPort("TestMode", true);
    addInputPort("StringArray", QStringList());
    addOutputPort("CycleLength", kCycleLength);
}

QStringList RSArchivingComposition::lines() const
{
    if (valueForInputKey("TestMode").toBool())
        return {"Movie Project.mov", "Old Backup.zip", "Installer.pkg", "Photos 2009"};
    const QStringList strings = valueForInputKey("StringArray").toStringList();
    if (strings.isEmpty())
        return {};
    QStringList out;
    // Only the first string of the array is used, one name to a line. Blank lines are dropped, the
    // others keep their spaces.
    for (const QString &line : strings.front().split('\n'))
        if (!line.trimmed().isEmpty())
            out << line;
    return out;
}

QRectF RSArchivingComposition::boxRect(const QSizeF &size)
{
    // The smaller limit wins so that the box stays square: 400 by 200 gives min(112, 110) = 110,
    // with its left edge at 288 - 55 = 233.
    const double side = std::min(size.width() * 0.28, size.height() * 0.55);
    return {size.width() * 0.72 - side / 2, size.height() * 0.2, side, side};
}

void RSArchivingComposition::renderFrame(QPainter &p, const QSizeF &size, double time)
{
    p.save();
    p.fillRect(QRectF(QPointF(0, 0), size), Qt::black);
    p.setRenderHint(QPainter::Antialiasing);
    const double phase = std::fmod(std::max(time, 0.0), kCycleLength) / kCycleLength;

    // The archive: a box with a lid that opens while names fall in.
    const QRectF box = boxRect(size);
    QLinearGradient body(box.bottomLeft(), box.topLeft());
    body.setColorAt(0, QColor(150, 110, 60));
    body.setColorAt(1, QColor(95, 68, 36));
    p.setPen(QPen(QColor(60, 40, 20), 2));
    p.setBrush(body);
    p.drawRoundedRect(box, 4, 4);
    // The lid is widest, 35 degrees, at phase 0.4 and shut again from 0.8 on, where the cap holds
    // the sine at its end. It turns about the box's upper left corner.
    const double lidAngle = 35 * std::sin(std::min(phase * 1.25, 1.0) * M_PI);
    p.save();
    p.translate(box.left(), box.bottom());
    p.rotate(lidAngle);
    p.setBrush(QColor(170, 128, 72));
    p.drawRoundedRect(QRectF(-4, 0, box.width() + 8, box.height() * 0.16), 3, 3);
    p.restore();

    // The names: a column at the left that flies into the box, one line
    // after another, fading as it goes in.
    const QStringList names = lines();
    QFont font = p.font();
    font.setPixelSize(std::max(9, int(size.height() / 16)));
    font.setBold(true);
    p.setFont(font);
    const QFontMetricsF metrics(font);
    const double lineHeight = metrics.height() + 2;
    const double left = size.width() * 0.06;
    const double top = size.height() * 0.82;
    const QPointF target(box.center().x(), box.bottom());
    for (int i = 0; i < names.size(); ++i) {
        // Each line leaves a little after the one above it.
        const double start = 0.08 * i;
        const double t = std::clamp((phase - start) / 0.55, 0.0, 1.0);
        // Eases in and out: t = 0.25 gives about 0.16, t = 0.5 gives 0.5, and the speed is zero at
        // both ends.
        const double ease = t * t * (3 - 2 * t);
        const QPointF from(left, top - i * lineHeight);
        const QPointF at = from + (target - from) * ease;
        const double scale = 1.0 - 0.7 * ease;
        p.save();
        p.translate(at);
        p.scale(scale, -scale); // text upright in the y-up canvas
        // Squaring delays the fade: halfway the name is still 0.75 opaque, and it is gone exactly
        // when it reaches the box.
        p.setOpacity(1.0 - ease * ease);
        p.setPen(QColor(235, 238, 245));
        p.drawText(QPointF(0, 0), names[i]);
        p.restore();
    }
    p.restore();
}

void registerRecoverSpaceAnimations()
{
    // The test makes repeated calls harmless and leaves a drawing already registered under the
    // name in place.
    if (!ui::CompositionRegistry::contains(kRSSearchMovieName))
        ui::CompositionRegistry::registerComposition(
            kRSSearchMovieName, [] { return std::make_unique<RSSearchLoopComposition>(); });
    if (!ui::CompositionRegistry::contains(kRSArchivingName))
        ui::CompositionRegistry::registerComposition(
            kRSArchivingName, [] { return std::make_unique<RSArchivingComposition>(); });
}

// --- Movie -------------------------------------------------------------------------------------

std::unique_ptr<RSSearchMovie> RSSearchMovie::movieNamed(const QString &name)
{
    auto drawing = ui::CompositionRegistry::create(name);
    if (!drawing)
        return nullptr;
    return std::unique_ptr<RSSearchMovie>(new RSSearchMovie(std::move(drawing)));
}

RSSearchMovie::RSSearchMovie(std::unique_ptr<ui::Composition> drawing)
    : m_drawing(std::move(drawing))
{
    // Whole milliseconds, so 33. Frames take their time from the clock, so a late tick costs
    // smoothness, not speed.
    m_frames.setInterval(1000 / 30);
    connect(&m_frames, &QTimer::timeout, this, &RSSearchMovie::frameChanged);
    // Our drawing needs no loading: playable at once, announced once the
    // caller has had the chance to listen.
    m_loadState = 10000;
    // With `this` as context, the queued call is dropped if the movie is destroyed before the
    // event loop gets to it.
    QMetaObject::invokeMethod(
        this, [this] { emit loadStateDidChange(); }, Qt::QueuedConnection);
}

double RSSearchMovie::now() const
{
    return m_clock ? m_clock() : delayedCallsSeconds();
}

QSizeF RSSearchMovie::naturalSize() const
{
    return {RSSearchLoopComposition::kWidth, RSSearchLoopComposition::kHeight};
}

void RSSearchMovie::play()
{
    // A second play() must not move m_startedAt, or the time run since the first would be lost.
    if (m_playing)
        return;
    m_playing = true;
    m_startedAt = now();
    m_drawing->start();
    m_frames.start();
    // Shows the first frame now instead of one timer interval later.
    emit frameChanged();
}

void RSSearchMovie::pause()
{
    if (!m_playing)
        return;
    // Banks the stretch just played: play at 10, pause at 14, play at 20, and at 21 the time is 4
    // + 1 = 5.
    m_playedBefore += now() - m_startedAt;
    m_playing = false;
    m_drawing->pause();
    m_frames.stop();
}

double RSSearchMovie::currentTime() const
{
    double t = m_playedBefore + (m_playing ? now() - m_startedAt : 0.0);
    // Wrapped only when read; the banked sum itself keeps growing.
    if (m_loops)
        t = std::fmod(std::max(t, 0.0), RSSearchLoopComposition::kLoopLength);
    return t;
}

void RSSearchMovie::render(QPainter &painter, const QSizeF &size) const
{
    m_drawing->renderFrame(painter, size, currentTime());
}

// --- Views --------------------------------------------------------------------------------------

RSMovieView::RSMovieView(QWidget *parent)
    : ui::KitView(parent)
{
    // With this policy Qt delivers right clicks as plain mouse presses and releases, which the
    // handlers below absorb.
    setContextMenuPolicy(Qt::PreventContextMenu);
}

void RSMovieView::setMovie(RSSearchMovie *movie)
{
    if (m_movie == movie)
        return;
    // Cuts the old movie's signal first, or it would go on repainting this view.
    disconnect(m_frames);
    m_movie = movie;
    if (movie)
        m_frames = connect(movie, &RSSearchMovie::frameChanged, this, [this] { update(); });
    update();
}

void RSMovieView::drawRect(QPainter &painter, const QRectF &)
{
    painter.fillRect(bounds(), Qt::black);
    if (m_movie)
        m_movie->render(painter, bounds().size());
}

void RSMovieView::mousePressEvent(QMouseEvent *event)
{
    // An accepted press ends here; an ignored one would travel on to the parent widget.
    event->accept();
}

void RSMovieView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}

void RSMovieView::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
}

RSAniWindow::RSAniWindow(QWidget *parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint
                  | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Showing the window must not take activation from the one the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

} // namespace kr::app
