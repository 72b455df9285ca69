/*
 * Exercises a progress bar that shows its value as a percentage, and a small result banner that
 * floats over another view. A value given to the bar becomes a fraction of its min-max span, which
 * goes on to the label text, the Qt bar and the animation object; the tests look at each of these
 * ends. The banner tests use one shared alert that lasts from test to test, so their fixture
 * closes it before its main window goes away. Where the banner should sit is computed separately
 * here and compared with the real window.
 */
#include "listtest.h"
#include "uikit/completionbanner.h"
#include "uikit/imageview.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <limits>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::FakeServices;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

class FakeAnimation : public PerformAnimationController
{
public:
    void setPercentage(float fraction) override { sent.push_back(fraction); }
    std::vector<float> sent;
};

struct BarFixture
{
    ProgressbarWithPercentage bar;
    TextField label;
    std::shared_ptr<FakeAnimation> animation = std::make_shared<FakeAnimation>();

    // Attaching the label and the animation sends nothing by itself: the first test finds exactly
    // one fraction after setting one value.
    BarFixture()
    {
        bar.setPercentageTF(&label);
        bar.setPerformAC(animation);
    }
    QString text() const { return label.stringValue(); }
};

} // namespace

TEST(ProgressbarWithPercentage, ValueShowsPercentAndFeedsTheAnimation)
{
    BarFixture f;
    f.bar.setDoubleValue(50);
    EXPECT_EQ(f.text(), QStringLiteral("50%"));
    EXPECT_EQ(f.animation->sent, std::vector<float>({0.5f}));
    EXPECT_FLOAT_EQ(f.bar.percentage(), 0.5f);
    EXPECT_EQ(f.bar.value(), f.bar.maximum() / 2) << "the Qt bar shows the fraction";
    // The label carries the progress style.
    EXPECT_EQ(f.label.attributedStringValue(),
              TextFormat::attributedProgressNormalString(QStringLiteral("50%")));

    // setPercentage takes a fraction while setDoubleValue takes a value within the span, so 0.4567
    // reads 45.67% and 12.5 out of 100 reads 12.5%, with no padding zero.
    f.bar.setPercentage(0.4567f);
    EXPECT_EQ(f.text(), QStringLiteral("45.67%"));
    f.bar.setDoubleValue(12.5);
    EXPECT_EQ(f.text(), QStringLiteral("12.5%"));
}

TEST(ProgressbarWithPercentage, EmptySpanResetsToZeroOnce)
{
    BarFixture f;
    f.bar.setDoubleValue(30);
    f.animation->sent.clear();
    // With min at 0, a max of 0 leaves no span to divide by. The fraction then falls from 0.3 to
    // 0, and that one change is sent.
    f.bar.setMaxValue(0);
    EXPECT_EQ(f.text(), QStringLiteral("0%"));
    EXPECT_EQ(f.animation->sent, std::vector<float>({0.0f}));
    // Both calls work out to 0 again, even a value of 40 over the empty span, and an unchanged 0
    // is not sent a second time.
    f.bar.setMaxValue(0);
    f.bar.setDoubleValue(40);
    EXPECT_EQ(f.animation->sent.size(), 1u) << "a stored 0 is left alone";
}

TEST(ProgressbarWithPercentage, IndeterminateEmptiesTheLabelAndKeepsTheFraction)
{
    BarFixture f;
    f.bar.setDoubleValue(25);
    f.animation->sent.clear();
    f.bar.setIndeterminate(true);
    EXPECT_TRUE(f.bar.isIndeterminate());
    EXPECT_EQ(f.text(), QString());
    EXPECT_FLOAT_EQ(f.bar.percentage(), 0.25f);
    EXPECT_TRUE(f.animation->sent.empty());
    f.bar.setIndeterminate(false);
    EXPECT_EQ(f.text(), QString()) << "switching back does not refresh the label";
    f.bar.setDoubleValue(26);
    EXPECT_EQ(f.text(), QStringLiteral("26%"));
}

TEST(ProgressbarWithPercentage, BarWithoutAnimationStillUpdatesItsLabel)
{
    BarFixture f;
    // Label and animation are fed independently, and either may be null. The fixture still holds
    // the detached object, so its empty list shows that nothing reached it.
    f.bar.setPerformAC(nullptr);
    f.bar.setDoubleValue(75);
    EXPECT_EQ(f.text(), QStringLiteral("75%"));
    EXPECT_TRUE(f.animation->sent.empty());
    // A bar without a label only keeps the fraction.
    f.bar.setPercentageTF(nullptr);
    f.bar.setDoubleValue(80);
    EXPECT_FLOAT_EQ(f.bar.percentage(), 0.8f);
}

TEST(ProgressbarWithPercentage, RangeNotStartingAtZeroRunsFromZeroToAHundred)
{
    BarFixture f;
    // The fraction is (value - min) / (max - min), here (100 - 50) / (150 - 50) = 0.5. Leaving min
    // out would give 100 / 150, or 66.67%.
    f.bar.setMinValue(50);
    f.bar.setMaxValue(150);
    f.bar.setDoubleValue(100);
    EXPECT_EQ(f.text(), QStringLiteral("50%"));
}

// A run's reports come many a second: the bar paints the latest once with
// its window's next update, never once for each report.
TEST(ProgressbarWithPercentage, ReportsArePaintedTogetherWithTheWindowsNextUpdate)
{
    QWidget window;
    window.resize(300, 40);
    auto *bar = new ProgressbarWithPercentage(&window);
    bar->setGeometry(10, 10, 280, 20);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Lets the paints that come with showing the window finish before the counter goes in, so that
    // they are not counted with those the reports cause.
    QCoreApplication::processEvents();
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    bar->installEventFilter(&counter);
    // No events are processed inside this loop, so a paint counted right after it could only come
    // from a report that painted on the spot.
    for (int i = 1; i <= 100; ++i)
        bar->setDoubleValue(i);
    EXPECT_EQ(counter.paints, 0) << "a report painted at once";
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }));
    EXPECT_EQ(counter.paints, 1);
}

// --- completion banner -------------------------------------------------------

namespace {

// A main window with an animation view and fake icons.
struct BannerFixture
{
    FakeServices services;
    QWidget main;
    QWidget *animationView = nullptr;

    BannerFixture()
    {
        services.setImage("success.png", QColor(0, 200, 0), QSize(32, 32));
        services.setImage("warning.png", QColor(250, 200, 0), QSize(32, 32));
        services.setImage("stop.png", QColor(220, 0, 0), QSize(32, 32));
        main.setGeometry(100, 120, 640, 420);
        animationView = new QWidget(&main);
        // The odd size leaves half points whenever the banner's size is even: (401 - 200) / 2 =
        // 100.5, which must go down to 100.
        animationView->setGeometry(50, 60, 401, 251);
    }
    // The destructor body runs before the members are destroyed, so the shared alert is closed
    // while the main window and the view still exist.
    ~BannerFixture() { KRSuccessAlert::closeShared(); }

    // The expected frame (Qt global coordinates) of a banner of `size`
    // centred, rounded down in y-up screen terms, over the animation view.
    QRect expected(QSize size) const
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // Subtracting from `span` flips y between Qt's downward and the upward direction. Take a
        // screen from 0 to 1080, the view's top at 200 and a banner 48 high: viewY = 1080 - 200 -
        // 251 = 629, y = 629 + 101 = 730, and the Qt top is 1080 - 730 - 48 = 302. That leaves 102
        // points above the banner and 101 below, so the spare point goes above.
        const double span = screen.top() + screen.height();
        const QPoint at = animationView->mapToGlobal(QPoint(0, 0));
        const double viewY = span - at.y() - animationView->height();
        // Unlike a cast, floor also rounds down when the banner is larger than the view: (401 -
        // 402) / 2 = -0.5 gives -1.
        const double x = at.x() + std::floor((animationView->width() - size.width()) / 2.0);
        const double y = viewY + std::floor((animationView->height() - size.height()) / 2.0);
        return QRect(int(x), int(span - y - size.height()), size.width(), size.height());
    }
};

KRSuccessAlert &banner()
{
    return KRSuccessAlert::sharedAlert();
}

} // namespace

TEST(KRSuccessAlert, ClosingABannerNeverShownDoesNothing)
{
    KRSuccessAlert::closeShared();
    banner().close();
    banner().close();
    EXPECT_EQ(banner().window(), nullptr);
}

TEST(KRSuccessAlert, TypesGiveTheirTextAndIcon)
{
    BannerFixture f;
    struct Case
    {
        int type;
        const char *text;
        const char *image;
        QColor colour;
    };
    // Type 5 has no text of its own and ends up as a failure, like 1. The same alert serves all
    // rows, so each show must replace what the row before left behind.
    const Case cases[] = {
        {0, "Verify completed successfully", "success.png", QColor(0, 200, 0)},
        {2, "Verify canceled", "warning.png", QColor(250, 200, 0)},
        {1, "Verify failed", "stop.png", QColor(220, 0, 0)},
        {5, "Verify failed", "stop.png", QColor(220, 0, 0)},
    };
    for (const Case &c : cases) {
        banner().showAboveView(f.animationView, "Verify", c.type);
        EXPECT_EQ(banner().textField()->stringValue(), QString::fromUtf8(c.text)) << c.type;
        EXPECT_EQ(KRSuccessAlert::imageNameForType(c.type), QString::fromUtf8(c.image));
        ASSERT_FALSE(banner().imageView()->image().isNull()) << c.type;
        EXPECT_EQ(banner().imageView()->image().pixelColor(0, 0), c.colour) << c.type;
    }
    // A title is put in as it is.
    EXPECT_EQ(KRSuccessAlert::textForType(0, "%@ 100%"),
              QStringLiteral("%@ 100% completed successfully"));
}

TEST(KRSuccessAlert, WidthFollowsTheTextAndTheBannerIsCentredOverTheView)
{
    BannerFixture f;
    f.main.show();
    banner().showAboveView(f.animationView, "Repair Disk", 0);
    const QRectF field = frameOf(banner().textField());
    const double text = sizeForWidth(banner().textField()->attributedStringValue(),
                                     banner().textField()->cellFont(),
                                     std::numeric_limits<float>::max())
                            .width();
    EXPECT_EQ(field.width(), text);
    // The left edge of the text, plus its width, plus the icon's x once more as the right margin.
    // The window's width then drops any fraction.
    const double width = field.x() + text + frameOf(banner().imageView()).x();
    ASSERT_NE(banner().window(), nullptr);
    EXPECT_EQ(banner().window()->width(), int(width));
    EXPECT_EQ(banner().contentView()->size(), banner().window()->size());
    EXPECT_EQ(banner().window()->geometry(), f.expected(banner().window()->size()));
    EXPECT_TRUE(banner().window()->isVisible());

    // Re-centred when the main window is resized (the view follows it) and
    // carried along when it moves.
    f.animationView->setGeometry(20, 30, 555, 333);
    // The view already has its new frame at this point, so the re-centring set off by the main
    // window's resize reads the right position.
    f.main.resize(700, 500);
    EXPECT_EQ(banner().window()->geometry(), f.expected(banner().window()->size()));
    f.main.move(160, 90);
    QTest::qWait(10);
    EXPECT_EQ(banner().window()->geometry(), f.expected(banner().window()->size()));
}

TEST(KRSuccessAlert, SecondShowUpdatesInPlace)
{
    BannerFixture f;
    f.main.show();
    banner().showAboveView(f.animationView, "Verify", 0);
    // Kept to show that the second call reuses this window. It stays valid after close(), which
    // hides the window without deleting it.
    KRSuccessWindow *window = banner().window();
    const int firstWidth = window->width();
    banner().showAboveView(f.animationView, "Erase Free Space", 1);
    EXPECT_EQ(banner().window(), window);
    EXPECT_EQ(banner().textField()->stringValue(), QStringLiteral("Erase Free Space failed"));
    EXPECT_NE(window->width(), firstWidth);
    EXPECT_EQ(window->geometry(), f.expected(window->size()));
    int windows = 0;
    for (QWidget *child : f.main.findChildren<QWidget *>())
        windows += child->isWindow() ? 1 : 0;
    EXPECT_EQ(windows, 1) << "one child window of the main window";

    banner().close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(banner().aboveView(), nullptr);
    // Closed, the banner no longer follows the main window.
    const QRect closedAt = window->geometry();
    f.main.resize(500, 300);
    EXPECT_EQ(window->geometry(), closedAt);
}

TEST(KRSuccessAlert, NeverTakesFocusAndLetsClicksThrough)
{
    BannerFixture f;
    // The main window must really be active first; otherwise finding the banner inactive would
    // prove nothing.
    ASSERT_TRUE(kr::ui::test::activate(&f.main));
    banner().showAboveView(f.animationView, "Verify", 0);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &f.main);
    KRSuccessWindow *window = banner().window();
    EXPECT_FALSE(window->isActiveWindow());
    EXPECT_FALSE(window->canBecomeKeyWindow());
    EXPECT_FALSE(window->canBecomeMainWindow());
    EXPECT_TRUE(window->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::NoDropShadowWindowHint);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_EQ(window->parentWidget(), &f.main);
}

TEST(KRSuccessAlert, MissingIconLeavesTheText)
{
    BannerFixture f;
    // Type 1 asks for stop.png, so this show finds no icon. The image must end up null and not
    // keep one from an earlier show of the shared alert.
    f.services.images.remove("stop.png");
    banner().showAboveView(f.animationView, "Verify", 1);
    EXPECT_TRUE(banner().imageView()->image().isNull());
    EXPECT_EQ(banner().textField()->stringValue(), QStringLiteral("Verify failed"));
}

TEST(KRSuccessView, DarkRoundedBackgroundWithAWhiteOutlineInside)
{
    KRSuccessView view;
    view.resize(200, 48);
    const QImage image = renderView(&view);
    EXPECT_EQ(pixelAt(image, {0.5, 0.5}).alpha(), 0) << "rounded corner";
    // Along the edge, rows 0 and 1 are white and row 2 is already body, so the outline is two
    // points wide and lies wholly inside the bounds.
    EXPECT_TRUE(colorNear(pixelAt(image, {100, 0.5}), QColor(255, 255, 255)));
    EXPECT_TRUE(colorNear(pixelAt(image, {100, 1.5}), QColor(255, 255, 255)));
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 24}), QColor(255, 255, 255)));
    EXPECT_TRUE(colorNear(pixelAt(image, {199.5, 24}), QColor(255, 255, 255)));
    const QColor body = QColor(0, 0, 0, 230);
    EXPECT_TRUE(colorNear(pixelAt(image, {100, 2.5}), body));
    EXPECT_TRUE(colorNear(pixelAt(image, {100, 24}), body));
}
