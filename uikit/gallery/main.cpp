// Writes every kit view in each of its states as a PNG file, so that people
// can look at what the kit draws. Nothing compares these files.
//   kr_uikit_gallery <output folder>

#include "gallery.h"
#include "uikit/aniplaceholderview.h"
#include "uikit/colorview.h"
#include "uikit/drawinghelpers.h"
#include "uikit/imageview.h"
#include "uikit/krqcview.h"
#include "uikit/textformat.h"
#include "uikit/transform3d.h"
#include "uikit/userdefaultscontroller.h"
#include "uikit/viewanimation.h"
#include "uikit/windowblur.h"

#include <QApplication>
#include <QDir>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

using namespace kr::ui;

// Lists and containers (gallery/lists.cpp).
void writeListGallery(const std::function<void(QWidget *, const QString &)> &save);

namespace {

// Set by main() before the first picture, because save() builds each path from it.
QString g_folder;
// Counts the pictures that could not be written. A failure does not stop the run; it only turns
// the exit code into 1.
int g_failures = 0;

// Renders a view into an image of its own size without showing it. The view therefore needs a size
// first: an empty one gives a null image, which cannot be saved and counts as a failure. Using a
// name twice replaces the earlier picture.
void save(QWidget *view, const QString &name)
{
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so places that no view paints stay
    // transparent.
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString path = QDir(g_folder).filePath(name + ".png");
    if (!image.save(path)) {
        std::fprintf(stderr, "kr_uikit_gallery: cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

// Turns a drawing function into a view, so that bare painting helpers can go through save() like
// the real views.
class DrawView : public KitView
{
public:
    explicit DrawView(std::function<void(QPainter &)> draw)
        : m_draw(std::move(draw))
    {}

protected:
    void drawRect(QPainter &painter, const QRectF &) override
    {
        painter.setRenderHint(QPainter::Antialiasing);
        m_draw(painter);
    }

private:
    // Kept for as long as the view lives and called on every repaint, so anything it captures by
    // reference must live as long.
    std::function<void(QPainter &)> m_draw;
};

// A dark backdrop with a text field styled by one of the text styles.
void textSample(const QString &name, const std::function<void(TextField &)> &style, int height)
{
    ColorView back(calibratedWhite(0.25));
    back.resize(420, height);
    auto *field = new TextField(&back);
    field->setGeometry(10, 0, 400, height);
    // The text goes in before `style` runs, because a style may read it back: the alert
    // description is built from the field's own string, while the other alert styles replace it.
    field->setStringValue(QStringLiteral("Verify and repair the selected volume"));
    style(*field);
    save(&back, name);
}

// Draws six flat boxes set around a circle and turns them with the time, so that the composition
// view has something to show.
class Orbit : public Composition
{
public:
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override
    {
        painter.fillRect(QRectF(QPointF(), size), calibratedWhite(0.1));
        const QM3DTransform scene({0.3f, float(time), 0}, {0, 0, -0.5f});
        painter.setPen(QPen(calibratedRgb(0.2, 0.6, 0.8), 2));
        for (int i = 0; i < 6; ++i) {
            // The boxes stand one radian apart on a radius of 0.6. The last is at 5 radians, so a
            // wider gap of about 1.28 remains before the first.
            const Rect3D r{
                QSizeF(0.3, 0.2), {0.6f * float(std::cos(i)), 0, 0.6f * float(std::sin(i))}, {}};
            const QRectF box = scene.rectFromRect3D(r);
            // One unit is half the frame's height in both directions, which keeps the proportions
            // in a wide frame. At a height of 140, `s` is 70, and an x of 0.1 lies 7 pixels right
            // of the middle.
            const double s = size.height() / 2;
            painter.drawRect(QRectF(size.width() / 2 + box.x() * s,
                                    s + box.y() * s,
                                    box.width() * s,
                                    box.height() * s));
        }
    }
};

} // namespace

// Returns 2 for a wrong call, 1 when the folder or a picture could not be written, and 0
// otherwise. Most blocks below build their views on the stack, so one sample's widgets are gone
// before the next begins.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kr_uikit_gallery <output folder>\n");
        return 2;
    }
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first. A
    // platform chosen by the caller is kept; otherwise no display is needed.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    // Point sizes count 72 to the inch, so 13 pixels at 96 dots per inch make 9.75 points.
    font.setPointSizeF(13 * 0.75);
    QApplication::setFont(font);
    g_folder = QString::fromLocal8Bit(argv[1]);
    // mkpath() also succeeds when the folder already exists, so the gallery can be written over an
    // earlier one.
    if (!QDir().mkpath(g_folder)) {
        std::fprintf(stderr, "kr_uikit_gallery: cannot create %s\n", argv[1]);
        return 1;
    }

    // Colour view.
    {
        ColorView plain;
        plain.resize(120, 60);
        save(&plain, "colorview-default");
        plain.setColor(calibratedRgb(0.2, 0.6, 0.8));
        save(&plain, "colorview-set-color");
    }
    // Status bar: left, middle, right side by side, with and without shade.
    for (bool hide : {false, true}) {
        ColorView bar(calibratedWhite(0.9));
        bar.resize(400, 60);
        auto *left = new QMStatusBarLeftSideView(&bar, hide);
        auto *mid = new QMStatusBarMidView(&bar, hide);
        auto *right = new QMStatusBarRightSideView(&bar, hide);
        // The three parts meet without a gap: 100, 200 and 100 pixels fill the width of 400.
        left->setGeometry(0, 20, 100, 40);
        mid->setGeometry(100, 20, 200, 40);
        right->setGeometry(300, 20, 100, 40);
        save(&bar, hide ? "statusbar-hide-shadow" : "statusbar");
    }
    // Animation placeholder in its three states.
    {
        // Declared before the view that is given its address, so it is destroyed after it.
        UserDefaultsController defaults;
        AniPlaceholderView view;
        view.resize(200, 120);
        auto *content = new ColorView(calibratedRgb(0.9, 0.5, 0.1), &view);
        // This centres the content: (200 - 60) / 2 is 70 and (120 - 40) / 2 is 40.
        content->setGeometry(70, 40, 60, 40);
        defaults.setValue("UseAnimatedMenu", true);
        view.awakeFromInterface(&defaults);
        view.start();
        save(&view, "aniplaceholder-animations-on");
        // The setting changes while the view is running, so the next picture shows a running view
        // with animations off. Only stop() then separates it from the last one.
        defaults.setValue("UseAnimatedMenu", false);
        save(&view, "aniplaceholder-animations-off-running");
        view.stop();
        save(&view, "aniplaceholder-animations-off-stopped");
    }
    // Rounded rectangles with each corner mask, stroked inside.
    for (unsigned mask : {30u, 6u, 24u, 0u, 1u}) {
        // 30 has the bits 2, 4, 8 and 16 set, and 6 and 24 each have two of them. 1 has only the
        // lowest bit, which is in none of the others. The mask is captured by value.
        DrawView view([mask](QPainter &p) {
            const QPainterPath path = RoundRectAdditions::bezierPathWithRoundRectInRect(
                QRectF(10, 10, 100, 60), 12, mask);
            p.fillPath(path, calibratedWhite(0.1, 0.8));
            p.setPen(QPen(whiteColor(), 2));
            RoundRectAdditions::strokeInside(p, path);
        });
        view.resize(120, 80);
        save(&view, QStringLiteral("roundrect-mask-%1").arg(mask));
    }
    // Check mark, and a three-part button image.
    {
        DrawView view([](QPainter &p) {
            p.fillRect(QRectF(0, 0, 40, 40), calibratedWhite(0.95));
            p.setBrush(blackColor());
            QMDrawingUtilities::drawCheckmarkAtPoint(p, QPointF(10, 10));
            p.setPen(QPen(calibratedRgb(0.2, 0.4, 0.8), 1));
            p.drawRect(QMDrawingUtilities::prepareRectForRoundedCorners(QRectF(2.3, 2.7, 36, 36)));
        });
        view.resize(40, 40);
        save(&view, "checkmark");
        // The end pieces differ in width and colour, 4 pixels of red and 6 of blue, so a swapped
        // or stretched end is easy to see.
        QImage left(4, 10, QImage::Format_ARGB32_Premultiplied);
        left.fill(calibratedRgb(0.8, 0.2, 0.2));
        QImage right(6, 10, QImage::Format_ARGB32_Premultiplied);
        right.fill(calibratedRgb(0.2, 0.2, 0.8));
        QImage centre(1, 10, QImage::Format_ARGB32_Premultiplied);
        centre.fill(calibratedWhite(0.7));
        QWidget button;
        button.resize(100, 24);
        ImageView image;
        image.resize(100, 24);
        image.setImage(GraphicsHelper::getButtonImageWithLeft(&left, &right, centre, &button));
        save(&image, "three-part-button");
    }
    // Text styles.
    textSample(
        "text-title", [](TextField &f) { TextFormat::assignTitleAttributes(&f); }, 30);
    textSample(
        "text-description", [](TextField &f) { TextFormat::assignDescriptionAttributes(&f); }, 24);
    textSample(
        "text-progress-normal",
        [](TextField &f) { TextFormat::assignProgressNormalAttributes(&f); },
        20);
    textSample(
        "text-progress-small",
        [](TextField &f) { TextFormat::assignProgressSmallAttributes(&f); },
        20);
    textSample(
        "text-progress-label",
        [](TextField &f) { TextFormat::assignProgressLabelAttributes(&f); },
        20);
    textSample(
        "text-alert-title",
        [](TextField &f) {
            f.setAttributedStringValue(
                TextFormat::attributedAlertTitle(QStringLiteral("Erase Disk?")));
        },
        60);
    textSample(
        "text-alert-warning",
        [](TextField &f) {
            f.setAttributedStringValue(
                TextFormat::attributedAlertWarning(QStringLiteral("All data will be lost.")));
        },
        26);
    textSample(
        "text-alert-description",
        [](TextField &f) {
            f.setAttributedStringValue(TextFormat::attributedAlertDescription(f.stringValue()));
        },
        22);
    textSample(
        "text-alert-button",
        [](TextField &f) {
            f.setAttributedStringValue(
                TextFormat::attributedAlertButtonTitle(QStringLiteral("Erase")));
        },
        22);
    // Window blur over a busy window.
    {
        QWidget window;
        window.resize(240, 120);
        const QColor colours[] = {calibratedRgb(0.8, 0.2, 0.2),
                                  calibratedRgb(0.2, 0.7, 0.3),
                                  calibratedRgb(0.2, 0.3, 0.8),
                                  whiteColor(),
                                  blackColor()};
        for (int i = 0; i < 5; ++i) {
            auto *part = new ColorView(colours[i], &window);
            // Five columns of 48 fill the width of 240. Odd ones start 30 lower, so colour edges
            // run both across and down under the blur.
            part->setGeometry(i * 48, (i % 2) * 30, 48, 90);
        }
        auto *label = new TextField(&window);
        label->setGeometry(10, 95, 220, 20);
        label->setStringValue(QStringLiteral("Content under the blur"));
        // The window is pictured without the blur first, for comparison with the picture below.
        save(&window, "blur-content");
        // The pointer is declared after `window`, so the blur is deleted first and takes itself
        // off its parent. The window then does not delete it a second time.
        std::unique_ptr<QWidget> blur(QMBlurExtensions::gaussianBlurForWindow(&window));
        blur->setParent(&window);
        // setParent() leaves a widget hidden, and rendering skips hidden children.
        blur->show();
        save(&window, "blur-over-content");
    }
    // A fade-out cover half way.
    {
        ColorView back(calibratedWhite(0.9));
        back.resize(160, 80);
        auto *view = new QMStatusBarMidView(&back, true);
        setFrame(view, QRectF(20, 20, 120, 40));
        KRViewAnimation animation({{view, {}, {}, ViewAnimationEffect::FadeOut}});
        // The progress is set by hand instead of letting the animation run, so the picture does
        // not depend on timing.
        animation.setCurrentProgress(0.0f);
        animation.setCurrentProgress(0.5f);
        // The parent is saved rather than the view, so that whatever the fade puts over the view
        // is in the picture too.
        save(&back, "fade-out-half");
    }
    // Composition view with a small renderer.
    {
        KRQCView view;
        view.resize(240, 140);
        // The view takes over ownership of the renderer.
        view.setComposition(std::make_unique<Orbit>());
        save(&view, "composition-view");
    }
    // The sections registered themselves before main() began. Their order across source files is
    // not fixed, so none may rely on another having run.
    for (const auto &section : gallery::sections())
        section();
    writeListGallery([](QWidget *view, const QString &name) { save(view, name); });
    std::printf("kr_uikit_gallery: wrote the gallery to %s\n", qPrintable(g_folder));
    return g_failures == 0 ? 0 : 1;
}

// The leading `::` picks the function at the top of this file. Without it the name would resolve
// to this function, which would then call itself without end.
void kr::ui::gallery::save(QWidget *view, const QString &name)
{
    ::save(view, name);
}
