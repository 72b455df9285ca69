/*
 * Draws a two-position switch with a sliding tab and keeps its state in step with a bound value,
 * either a key in the user defaults or a property of an object. Mouse handling moves the tab and
 * decides the new state on release, then goes through setOnAnimated() to setOn(), which announces
 * the state and writes it to the binding. Changes from the bound side come in through
 * updateOnFromBindings(), which reaches the same setOn() with the write-back switched off.
 * Painting and hit testing share tabRect() and coordinates whose y axis points up, so mouse
 * positions are flipped before use.
 */
#include "uikit/onoffbutton.h"

#include "uikit/drawinghelpers.h"
#include "uikit/userdefaultscontroller.h"

#include <QMetaProperty>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace kr::ui {

namespace {

const QColor kBorder = calibratedWhite(90 / 255.0);
const Shadow kInnerShadow{calibratedWhite(0, 0.4), QPointF(0, -1), 2};
const Shadow kOuterShadow{calibratedWhite(1, 0.8), QPointF(0, -1), 1};
const Gradient kTrack(calibratedWhite(150 / 255.0), calibratedWhite(180 / 255.0));
const Gradient kTab(calibratedWhite(240 / 255.0), calibratedWhite(220 / 255.0));
const Gradient kTabDragged(calibratedWhite(200 / 255.0), calibratedWhite(240 / 255.0));

// The left edge of the tab travels from 0 to the width less this: 0 to 60 in a switch 100 wide.
constexpr double kTabWidth = 40.0;

} // namespace

QMOnOffButton::QMOnOffButton(QWidget *parent)
    : QWidget(parent)
{}

QMOnOffButton::~QMOnOffButton()
{
    unbindOn();
}

// Emits onChanged even when the state stays the same, and does so before the bound object is
// written.
void QMOnOffButton::setOn(bool on)
{
    m_on = on;
    emit onChanged(on);
    // A value that came from the bound object goes no further.
    if (m_writeBound && !m_updatingFromBinding)
        m_writeBound(QVariant(on));
    update();
}

void QMOnOffButton::setOnAnimated(bool on, bool animated)
{
    const double target = on ? width() - kTabWidth : 0.0;
    if (animated) {
        if (m_animation)
            m_animation->stop();
        auto *animation = new QPropertyAnimation(this, "tabX", this);
        animation->setDuration(int(kSlideDuration * 1000));
        animation->setStartValue(m_tabX);
        animation->setEndValue(target);
        // Must be set before the state changes below: otherwise tabRect() would put the tab of a
        // switch turned on at its right end and the slide would not show.
        m_animating = true;
        connect(animation, &QAbstractAnimation::finished, this, [this] {
            m_animating = false;
            update();
        });
        m_animation = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        setTabX(target);
    }
    // The state changes as the slide starts, not when it ends, so listeners don't wait for the
    // animation.
    setOn(on);
}

void QMOnOffButton::setTabX(double x)
{
    m_tabX = x;
    update();
}

// With y pointing up, this leaves the bottom row of pixels free of the track.
QRectF QMOnOffButton::offsettedBounds() const
{
    return QRectF(0, 1, width(), height() - 1);
}

// Not a plain getter: while the switch is on and at rest it also resets m_tabX from the current
// width, so the tab stays at the right end after a resize. During a slide or a drag m_tabX is left
// alone.
QRectF QMOnOffButton::tabRect()
{
    const double tabWidth = std::min(kTabWidth, double(width()));
    if (m_on && !m_animating && !m_draggingTab)
        m_tabX = width() - tabWidth;
    return QRectF(m_tabX, 1, tabWidth, height() - 1);
}

void QMOnOffButton::bindOn(UserDefaultsController *defaults, const QString &key)
{
    unbindOn();
    if (!defaults)
        return;
    m_boundObject = defaults;
    m_boundKey = key;
    m_readBound = [defaults, key] { return defaults->value(key); };
    m_writeBound = [defaults, key](const QVariant &value) { defaults->setValue(key, value); };
    m_boundConnection = connect(
        defaults, &UserDefaultsController::valueChanged, this, [this, key](const QString &changed) {
            if (changed == key)
                updateOnFromBindings();
        });
    updateOnFromBindings();
}

// An unknown property name leaves the button unbound, since the old binding is already gone by
// then. Without a notify signal the value is read once here, and later changes of the property are
// not followed.
void QMOnOffButton::bindOn(QObject *object, const char *property)
{
    unbindOn();
    if (!object)
        return;
    const int index = object->metaObject()->indexOfProperty(property);
    if (index < 0)
        return;
    const QMetaProperty meta = object->metaObject()->property(index);
    m_boundObject = object;
    m_boundKey = QString::fromLatin1(property);
    // The guard lets the object die before the button: reads then give an invalid value, which
    // counts as off, and writes do nothing.
    QPointer<QObject> guard(object);
    m_readBound = [guard, meta] { return guard ? meta.read(guard) : QVariant(); };
    m_writeBound = [guard, meta](const QVariant &value) {
        if (guard)
            meta.write(guard, value);
    };
    if (meta.hasNotifySignal()) {
        // The notify signal is known only at run time, so the slot has to be looked up as a
        // meta-method too; updateOnFromBindings() must stay a slot without arguments.
        const QMetaMethod slot
            = metaObject()->method(metaObject()->indexOfSlot("updateOnFromBindings()"));
        m_boundConnection = connect(object, meta.notifySignal(), this, slot);
    }
    updateOnFromBindings();
}

void QMOnOffButton::unbindOn()
{
    disconnect(m_boundConnection);
    m_boundObject = nullptr;
    m_boundKey.clear();
    m_readBound = nullptr;
    m_writeBound = nullptr;
}

void QMOnOffButton::updateOnFromBindings()
{
    if (!m_readBound)
        return;
    // Stops setOn() from writing the value just read back to its source, which could notify again.
    m_updatingFromBinding = true;
    setOn(m_readBound().toBool());
    m_updatingFromBinding = false;
}

void QMOnOffButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (isEnabled()) {
        painter.translate(0, height());
        painter.scale(1, -1);
        drawSwitch(painter);
        return;
    }
    // A disabled switch is drawn whole and then faded once; fading each layer on its own would let
    // the track show through the tab.
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter offscreen(&image);
        offscreen.translate(0, height());
        offscreen.scale(1, -1);
        drawSwitch(offscreen);
    }
    painter.setOpacity(0.4);
    painter.drawImage(QPointF(0, 0), image);
}

void QMOnOffButton::drawSwitch(QPainter &painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath track = RoundRectAdditions::bezierPathWithRoundRectInRect(
        offsettedBounds(), 4, RoundRectAllCorners);
    // The black fill is there to cast the shadow; the gradient then covers it, and the border and
    // the tab go on top.
    drawWithShadow(painter, kOuterShadow, [&](QPainter &p) { p.fillPath(track, blackColor()); });
    painter.save();
    painter.setClipPath(track);
    kTrack.fillRect(painter, offsettedBounds(), -90);
    painter.restore();
    drawWithShadow(painter, kInnerShadow, [&](QPainter &p) {
        p.setPen(QPen(kBorder, 1));
        RoundRectAdditions::strokeInside(p, track);
    });

    const QRectF tab = tabRect();
    const QPainterPath tabPath
        = RoundRectAdditions::bezierPathWithRoundRectInRect(tab, 4, RoundRectAllCorners);
    painter.save();
    painter.setClipPath(tabPath);
    (m_draggingTab ? kTabDragged : kTab).fillRect(painter, tab, -90);
    painter.restore();
    painter.setPen(QPen(kBorder, 1));
    RoundRectAdditions::strokeInside(painter, tabPath);
}

// Flips y to match the painting: in a widget 30 high, an event at y 5 becomes 25.
QPointF QMOnOffButton::viewPoint(const QMouseEvent *event) const
{
    const QPointF p = event->position();
    return QPointF(p.x(), height() - p.y());
}

void QMOnOffButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_animating || !isEnabled()) {
        event->ignore();
        return;
    }
    const QPointF p = viewPoint(event);
    // Has to come before m_pressTabX is saved and m_draggingTab is set, because this call may
    // bring m_tabX up to date.
    const QRectF tab = tabRect();
    m_tracking = true;
    m_pressInTab = tab.contains(p);
    m_pressTabX = m_tabX;
    if (m_pressInTab) {
        // Keeps the grabbed spot under the pointer: moves subtract it again.
        m_grab = p.x() - tab.x();
        m_tabX = tab.x();
    }
    m_draggingTab = m_pressInTab;
    update();
}

void QMOnOffButton::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_tracking || !m_pressInTab)
        return;
    const double limit = width() - kTabWidth;
    // The tab stays within the track: at width 100 and a grab of 10, a pointer at 85 asks for 75
    // and gets 60.
    m_tabX = std::max(0.0, viewPoint(event).x() - m_grab);
    if (m_tabX > limit)
        m_tabX = limit;
    update();
}

void QMOnOffButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_tracking || event->button() != Qt::LeftButton)
        return;
    m_tracking = false;
    const QPointF p = viewPoint(event);
    double x = p.x();
    bool counts = true;
    // After a drag the centre of the tab decides, wherever the pointer is; after a press on the
    // track the release point decides, and only inside the widget.
    if (m_pressInTab)
        x = m_tabX + kTabWidth / 2;
    else
        counts = QRectF(0, 0, width(), height()).contains(p);
    const double middle = width() / 2.0;
    bool newState = m_on;
    // The exact middle flips either state: at width 100, a tab dragged to 30 has its centre at 50.
    // A click on a resting tab there changes nothing, as its centre is at 20 or 80.
    if (m_on && x <= middle)
        newState = false;
    else if (!m_on && x >= middle)
        newState = true;
    m_draggingTab = false;
    // A dragged tab jumps the rest of the way, while a click on the track slides it. If the state
    // stays, the tab returns to where it was at the press.
    if (counts && newState != m_on)
        setOnAnimated(newState, !m_pressInTab);
    else
        m_tabX = m_pressTabX;
    update();
}

// An invalid value gets the same grey as false.
QColor OnColorTransformer::transformedValue(const QVariant &value)
{
    if (value.isValid() && value.toBool())
        return calibratedRgb(0.2, 0.6, 0.8);
    return calibratedWhite(0.25);
}

} // namespace kr::ui
