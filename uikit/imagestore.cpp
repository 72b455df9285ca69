/*
 * Supplies the interface's images by name and draws them in code when no picture file is found. A
 * lookup goes to the one installed store; the bundled store answers from its cache, then from a
 * PNG in its resources folder, then from drawnImage, which tries whole names and simple prefixes
 * before it splits a name into family, piece and state. Most controls are drawn alike: a clear
 * canvas, a path, and a Look that colours its fill and outline. Whatever comes out, even a null
 * image, is cached under its name.
 */
#include "uikit/imagestore.h"

#include "uikit/drawinghelpers.h"
#include "uikit/mediaiconart.h"
#include "uikit/style.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>

#include <cmath>

namespace kr::ui {

namespace {

std::unique_ptr<ImageStore> &installedStore()
{
    // Built on first use, so a lookup made while other statics are being set up still finds a
    // store. It must not hold null, because imageStore dereferences it unchecked; setImageStore
    // sees to that.
    static std::unique_ptr<ImageStore> store = std::make_unique<BundleImageStore>();
    return store;
}

QImage blank(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, and the shapes drawn later leave corners and margins
    // untouched, so the clear fill is needed.
    image.fill(Qt::transparent);
    return image;
}

// The help logo: a lifebuoy on a round blue badge, 512 pixels square.
QImage logoImage()
{
    QImage image = blank(512, 512);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient badge(QPointF(220, 200), 300);
    badge.setColorAt(0, QColor(120, 170, 240));
    badge.setColorAt(1, QColor(30, 70, 150));
    painter.setPen(QPen(QColor(235, 240, 250), 14));
    painter.setBrush(badge);
    painter.drawEllipse(QRectF(16, 16, 480, 480));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(250, 250, 252));
    // Two ellipses in one path, under the default odd-even filling, give a ring with the inner
    // circle left open.
    QPainterPath ring;
    ring.addEllipse(QPointF(256, 256), 170, 170);
    ring.addEllipse(QPointF(256, 256), 95, 95);
    painter.drawPath(ring);
    painter.setBrush(QColor(214, 52, 48));
    for (int quarter = 0; quarter < 4; ++quarter) {
        QPainterPath band;
        band.moveTo(256, 256);
        // The bands are centred on 45, 135, 225 and 315 degrees and span 36: for quarter 0 the arc
        // runs from 27 to 63. As the path begins at the centre, closing it makes a wedge.
        band.arcTo(QRectF(86, 86, 340, 340), 45.0 * (2 * quarter + 1) - 18, 36);
        band.closeSubpath();
        // Taking the inner circle out of the wedge leaves just the part that lies on the ring.
        painter.drawPath(band.subtracted([] {
            QPainterPath hole;
            hole.addEllipse(QPointF(256, 256), 95, 95);
            return hole;
        }()));
    }
    return image;
}

// The arena's page arrows: "more" points right, "back" left.
QImage pageArrowImage(bool forward)
{
    QImage image = blank(128, 128);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 128);
    fill.setColorAt(0, QColor(150, 190, 245));
    fill.setColorAt(1, QColor(40, 90, 180));
    painter.setPen(QPen(QColor(235, 240, 250), 5));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(8, 8, 112, 112));
    QPolygonF arrow{QPointF(46, 34), QPointF(92, 64), QPointF(46, 94)};
    // The mirror maps x to 128 - x, so the tip moves from 92 to 36 and the back edge from 46 to
    // 82.
    if (!forward)
        arrow = QTransform(-1, 0, 0, 1, 128, 0).map(arrow);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(250, 250, 252));
    painter.drawPolygon(arrow);
    return image;
}

// The look of one state of an image-drawn control: a vertical gradient
// (top, bottom) with an outline.
struct Look
{
    QColor top;
    QColor bottom;
    QColor border;
};

Look lookFor(const QString &family, QChar state)
{
    // HUD makes no use of the disabled flag, so "D" gives its normal colours. A family that is
    // neither HUD nor Black falls through to the light colours without a check of its name.
    const bool pressed = state == u'P';
    const bool disabled = state == u'D';
    if (family == u"HUD")
        return pressed ? Look{calibratedWhite(0.45, 0.9), calibratedWhite(0.3, 0.9), whiteColor()}
                       : Look{calibratedWhite(0.3, 0.9),
                              calibratedWhite(0.12, 0.9),
                              calibratedWhite(1, 0.7)};
    if (family == u"Black") {
        if (disabled)
            return {calibratedWhite(0.3), calibratedWhite(0.25), calibratedWhite(0.4)};
        return pressed ? Look{calibratedWhite(0.35), calibratedWhite(0.2), calibratedWhite(0.6)}
                       : Look{calibratedWhite(0.22), calibratedWhite(0.02), calibratedWhite(0.5)};
    }
    // The light gradient family.
    if (disabled)
        return {calibratedWhite(0.97), calibratedWhite(0.9), calibratedWhite(0.75)};
    return pressed ? Look{calibratedWhite(0.75), calibratedWhite(0.85), calibratedWhite(0.45)}
                   : Look{calibratedWhite(1.0), calibratedWhite(0.82), calibratedWhite(0.5)};
}

void fillShape(QPainter &painter, const QPainterPath &path, const QRectF &box, const Look &look)
{
    // The gradient runs over `box` and not the path's own bounds, so the caller decides where it
    // starts and ends.
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, look.top);
    gradient.setColorAt(1, look.bottom);
    painter.fillPath(path, gradient);
    painter.setPen(QPen(look.border, 1));
    // drawPath also fills with the painter's current brush, so callers must come here without one
    // or it would cover the gradient. The outline pen stays set afterwards.
    painter.drawPath(path);
}

// The up and down arrows of a pop-up button, centred on `centre`.
void drawArrows(QPainter &painter, const QPointF &centre, const QColor &color)
{
    // The two triangles together span 6 by 9 points, with a 2-point gap between them.
    QPainterPath arrows;
    arrows.moveTo(centre + QPointF(-3, -1));
    arrows.lineTo(centre + QPointF(0, -4.5));
    arrows.lineTo(centre + QPointF(3, -1));
    arrows.closeSubpath();
    arrows.moveTo(centre + QPointF(-3, 1));
    arrows.lineTo(centre + QPointF(0, 4.5));
    arrows.lineTo(centre + QPointF(3, 1));
    arrows.closeSubpath();
    painter.fillPath(arrows, color);
}

// One piece of a three-part bezel: a pill of height `height` with caps of
// width `cap`, cut into "Left", "Fill", "Right" or the pop-up end "PopUp".
QImage bezelPiece(const QString &family, const QString &piece, QChar state)
{
    const int height = family == u"HUD" ? 20 : 22;
    const int cap = 10;
    const int popUp = 20;
    const bool withArrows = piece == u"PopUp";
    const int right = withArrows ? popUp : cap;
    const Look look = lookFor(family, state);
    // One middle column sits between the two ends: 21 columns for the plain pieces, 31 with the
    // pop-up end. Cutting the pieces from such a whole lets them meet without a seam when that
    // column is stretched.
    QImage whole = blank(cap + 1 + right, height);
    {
        // The inner block ends the painting before a piece is copied out.
        QPainter painter(&whole);
        painter.setRenderHint(QPainter::Antialiasing);
        // Edges on half pixels let the 1-pixel outline cover whole pixels instead of blurring over
        // two.
        const QRectF box(0.5, 1.5, whole.width() - 1.0, height - 3.0);
        QPainterPath path;
        // The curve must end within the cap, or the stretched column would show it. In a 22-high
        // pill the box is 19 high, so the radius is 9.5 and the curve ends at 0.5 + 9.5 = 10,
        // where the fill column begins.
        const double radius = family == u"Gradient" ? 4.0 : box.height() / 2;
        path.addRoundedRect(box, radius, radius);
        fillShape(painter, path, box, look);
        if (withArrows) {
            const QColor ink = family == u"Gradient" ? calibratedWhite(0.15) : whiteColor();
            painter.setPen(QPen(look.border, 1));
            // The divider lies in the first column of the pop-up end, which is cut at cap + 1.
            painter.drawLine(QPointF(cap + 1.5, 4), QPointF(cap + 1.5, height - 4));
            drawArrows(painter, QPointF(cap + 1 + right / 2.0, height / 2.0), ink);
        }
    }
    if (piece == u"Left")
        return whole.copy(0, 0, cap, height);
    if (piece == u"Fill")
        return whole.copy(cap, 0, 1, height);
    // "Right" and "PopUp" both end here and differ in width. Another piece name would also get the
    // right end, so drawnImage checks the name first.
    return whole.copy(cap + 1, 0, right, height);
}

// A check box or radio button of 14 x 14 points.
QImage switchImage(const QString &family, bool radio, bool on, QChar state)
{
    QImage image = blank(14, 14);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookFor(family, state);
    const QRectF box(0.5, 0.5, 13, 13);
    QPainterPath path;
    if (radio)
        path.addEllipse(box);
    else
        path.addRoundedRect(box, 3, 3);
    fillShape(painter, path, box, look);
    const QColor ink = family == u"Black"
                           ? (state == u'D' ? calibratedWhite(0.6) : whiteColor())
                           : (state == u'D' ? calibratedWhite(0.6) : calibratedWhite(0.1));
    // The dot is 5 across and centred on the box at (7, 7). When the switch is off, the box stays
    // empty.
    if (on && radio) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawEllipse(QRectF(4.5, 4.5, 5, 5));
    } else if (on) {
        // The check mark is drawn y-up; the image is y-down.
        painter.translate(1.5, 12.5);
        painter.scale(1, -1);
        painter.setBrush(ink);
        QMDrawingUtilities::drawCheckmarkAtPoint(painter, QPointF(0, 0));
    }
    return image;
}

QImage sliderImage(const QString &piece)
{
    if (piece == u"KnobRound" || piece == u"Knob") {
        const bool round = piece == u"KnobRound";
        // Both knobs are 15 wide. The pointed one is 3 taller and narrows from y 11 to its tip at
        // (7.5, 17.5).
        QImage image = blank(15, round ? 15 : 18);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        if (round) {
            path.addEllipse(QRectF(0.5, 0.5, 14, 14));
        } else {
            path.moveTo(0.5, 0.5);
            path.lineTo(14.5, 0.5);
            path.lineTo(14.5, 11);
            path.lineTo(7.5, 17.5);
            path.lineTo(0.5, 11);
            path.closeSubpath();
        }
        fillShape(painter, path, QRectF(0, 0, 15, image.height()), lookFor("Gradient", u'N'));
        return image;
    }
    const int cap = 3;
    // Two 3-pixel caps and one column to stretch make 7. The inset of 0.5 and the radius of 2.5
    // end the curve at column 3, so the middle column is straight.
    QImage whole = blank(2 * cap + 1, 6);
    {
        QPainter painter(&whole);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF box(0.5, 0.5, whole.width() - 1.0, 5);
        path.addRoundedRect(box, 2.5, 2.5);
        fillShape(painter,
                  path,
                  box,
                  Look{calibratedWhite(0.55), calibratedWhite(0.75), calibratedWhite(0.4)});
    }
    if (piece == u"TrackLeft")
        return whole.copy(0, 0, cap, 6);
    if (piece == u"TrackFill")
        return whole.copy(cap, 0, 1, 6);
    if (piece == u"TrackRight")
        return whole.copy(cap + 1, 0, cap, 6);
    // An unknown piece gives a null image.
    return QImage();
}

QImage alertImage(bool shadow)
{
    constexpr int width = 460;
    if (shadow) {
        QImage image = blank(width, 32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 0, 32);
        gradient.setColorAt(0, calibratedWhite(0, 0.45));
        gradient.setColorAt(1, calibratedWhite(0, 0));
        // The shadow starts 12 pixels in, so it stays within the sheet body, whose edges are at
        // 10.5 and 449.5. It fades from 45 % black to nothing over its 32 rows.
        painter.fillRect(QRectF(12, 0, width - 24, 32), gradient);
        return image;
    }
    QImage image = blank(width, 260);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The body ends at row 249.5 of 260, which leaves a clear margin of about 10 pixels at the
    // sides and the bottom but almost none at the top.
    const QRectF box(10.5, 0.5, width - 21.0, 249);
    path.addRoundedRect(box, 12, 12);
    fillShape(
        painter,
        path,
        box,
        Look{calibratedWhite(0.16, 0.94), calibratedWhite(0.06, 0.94), calibratedWhite(1, 0.35)});
    return image;
}

// The source list's marks, drawn at twice their point size: the ring round
// the selected medium's icon (76 points), the arrow over it (64 points) and
// the stop sign on media the current tool cannot use (28 by 30 points).
QImage selectionRingImage()
{
    QImage image = blank(152, 152);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The glow is strongest at 0.80 of the radius, about 61 pixels out, and clear at both the
    // centre and the rim, so it has no hard edge and is faintest over the icon's middle.
    QRadialGradient glow(QPointF(76, 76), 76);
    glow.setColorAt(0.0, QColor(90, 150, 235, 0));
    glow.setColorAt(0.80, QColor(90, 150, 235, 70));
    glow.setColorAt(1.0, QColor(90, 150, 235, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QRectF(0, 0, 152, 152));
    // With the brush still set, the ring's ellipse would be filled with the glow a second time.
    // The 8-wide pen on a radius of 68 covers 64 to 72, inside the image's 76.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(40, 110, 220), 8));
    painter.drawEllipse(QRectF(8, 8, 136, 136));
    return image;
}

QImage selectionArrowImage()
{
    QImage image = blank(128, 128);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A small arrow at the icon's lower left corner, pointing at it.
    QPainterPath arrow;
    // The shaft lies between y 96 and 112; the head widens to 84 and 124 and ends in the tip at
    // (50, 104).
    arrow.moveTo(4, 96);
    arrow.lineTo(30, 96);
    arrow.lineTo(30, 84);
    arrow.lineTo(50, 104);
    arrow.lineTo(30, 124);
    arrow.lineTo(30, 112);
    arrow.lineTo(4, 112);
    arrow.closeSubpath();
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(QColor(40, 110, 220));
    painter.drawPath(arrow);
    return image;
}

QImage stopImage()
{
    QImage image = blank(56, 60);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPolygonF octagon;
    for (int i = 0; i < 8; ++i) {
        // Starting at 22.5 degrees lays the octagon on a flat side: corners 1 and 2, at 67.5 and
        // 112.5 degrees, share a y of about 53.
        const double angle = (22.5 + 45.0 * i) * M_PI / 180.0;
        octagon << QPointF(28 + 25 * std::cos(angle), 30 + 25 * std::sin(angle));
    }
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(QColor(205, 30, 30));
    painter.drawPolygon(octagon);
    painter.fillRect(QRectF(13, 26, 30, 8), Qt::white);
    return image;
}

} // namespace

ImageStore &imageStore()
{
    // The reference is good only while that store lives, so it should not be kept across a call of
    // setImageStore.
    return *installedStore();
}

std::unique_ptr<ImageStore> setImageStore(std::unique_ptr<ImageStore> store)
{
    if (!store)
        store = std::make_unique<BundleImageStore>();
    // After the swap the local holds the former store. Returning it gives the caller ownership, so
    // it can be put back later; ignoring the result destroys it together with its cache.
    std::swap(store, installedStore());
    return store;
}

QImage imageNamed(const QString &name)
{
    return imageStore().imageNamed(name);
}

QImage frameworkImageNamed(const QString &name)
{
    // The same lookup as imageNamed; the two names differ only for the callers.
    return imageStore().imageNamed(name);
}

BundleImageStore::BundleImageStore(QString resourcesFolder)
    : m_folder(std::move(resourcesFolder))
{}

QImage BundleImageStore::imageNamed(const QString &name)
{
    const auto cached = m_cache.constFind(name);
    // Null results are cached too, so a file added later under a name already asked for is not
    // picked up by this store.
    if (cached != m_cache.constEnd())
        return *cached;
    QImage image;
    // Only plain names: a name never reaches outside the resources folder.
    const bool plain = !name.isEmpty() && !name.contains(u'/') && !name.startsWith(u'.');
    // A name refused here, or an empty folder, skips only the file step; the name can still match
    // a drawn picture.
    if (plain && !m_folder.isEmpty()) {
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        if (QFileInfo(path).isFile())
            image.load(path, "PNG");
    }
    // A missing file and one that fails to load are treated alike: the drawn picture takes its
    // place.
    if (image.isNull())
        image = drawnImage(name);
    m_cache.insert(name, image);
    return image;
}

QImage BundleImageStore::drawnImage(const QString &name)
{
    // The tests up to the state letter are for names that carry none, such as "stop" or
    // "GradientSliderKnob"; further down they would be turned away for their last letter.
    if (name == u"Velmar.png")
        return logoImage();
    if (name == u"more" || name == u"back")
        return pageArrowImage(name == u"more");
    if (name == u"alerthud" || name == u"alerthudshadow")
        return alertImage(name == u"alerthudshadow");
    if (name == u"selection-ring")
        return selectionRingImage();
    if (name == u"selection-arrow")
        return selectionArrowImage();
    if (name == u"stop")
        return stopImage();
    // Media: one picture per kind, and the default media icon.
    if (name.startsWith(u"MediaIcon"))
        return drawnMediaIcon(name.mid(9), 128);
    if (name == u"Removable")
        return drawnMediaIcon(QStringLiteral("Removable"), 128);
    if (name == u"Apple_Free" || name == u"Apple_Unknown")
        return drawnPartitionIcon(name, 128);
    if (name.startsWith(u"vesk_") || name == u"No Icon.png")
        return drawnPlanIcon(name, 64);
    if (name == u"PopupArrows") {
        QImage image = blank(7, 11);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        drawArrows(painter, QPointF(3.5, 5.5), calibratedWhite(0.1));
        return image;
    }
    // The prefix has 14 letters, so "GradientSliderTrackFill" asks for the piece "TrackFill".
    if (name.startsWith(u"GradientSlider"))
        return sliderImage(name.mid(14));
    // The pie chart's previews: diagonal stripes on a translucent ground.
    if (name == u"GreenHatched" || name == u"RedHatched") {
        const bool green = name == u"GreenHatched";
        const QColor ground = green ? QColor(0, 200, 40, 90) : QColor(220, 20, 20, 90);
        const QColor stripe = green ? QColor(60, 255, 90, 200) : QColor(255, 70, 60, 200);
        QImage image = blank(8, 8);
        image.fill(ground);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(stripe, 2));
        // The middle line is the tile's diagonal. Its neighbours only touch the corners (0, 0) and
        // (8, 8), filling them so that the 2-wide stripes join up when the tile is repeated.
        for (int x = -8; x <= 8; x += 8)
            painter.drawLine(QPointF(x, 8), QPointF(x + 8, 0));
        return image;
    }

    // Bezels: <family>ButtonLeft|Fill|Right|PopUp<state>.
    static const struct
    {
        const char *prefix;
        const char *family;
    } bezels[] = {{"HUDButton", "HUD"},
                  {"KRBlackButton", "Black"},
                  {"BlackGradientButton", "Black"},
                  {"GradientButton", "Gradient"}};
    // The comparison is case-sensitive: "KRCheckboxOnN" has the state "N", while "KRCheckboxOn"
    // ends in a small "n" and gives a null image.
    const QChar state = name.isEmpty() ? QChar() : name.back();
    const bool knownState = state == u'N' || state == u'P' || state == u'D';
    if (!knownState)
        return QImage();
    const QString stem = name.chopped(1);
    // "GradientButtonPopUpN" has the stem "GradientButtonPopUp" and so the piece "PopUp". Prefixes
    // are matched at the start, which keeps "BlackGradientButton" apart from "GradientButton". A
    // known prefix with an unknown piece lets the search go on.
    for (const auto &bezel : bezels) {
        const QString prefix = QString::fromLatin1(bezel.prefix);
        if (!stem.startsWith(prefix))
            continue;
        const QString piece = stem.mid(prefix.size());
        if (piece == u"Left" || piece == u"Fill" || piece == u"Right" || piece == u"PopUp")
            return bezelPiece(QString::fromLatin1(bezel.family), piece, state);
    }
    // Switches: <family>Checkbox|Radiobutton On|Off <state>.
    static const struct
    {
        const char *prefix;
        const char *family;
        bool radio;
    } switches[] = {{"KRCheckbox", "Black", false},
                    {"GradientCheckbox", "Gradient", false},
                    {"GradientRadiobutton", "Gradient", true}};
    // "GradientRadiobuttonOffP" matches the third entry with the value "Off" and gives an empty
    // radio button in its pressed colours.
    for (const auto &entry : switches) {
        const QString prefix = QString::fromLatin1(entry.prefix);
        if (!stem.startsWith(prefix))
            continue;
        const QString value = stem.mid(prefix.size());
        if (value == u"On" || value == u"Off")
            return switchImage(
                QString::fromLatin1(entry.family), entry.radio, value == u"On", state);
    }
    return QImage();
}

} // namespace kr::ui
