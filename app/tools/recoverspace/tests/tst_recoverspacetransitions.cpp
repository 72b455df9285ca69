// The space-recovery pane in the main window: its layout transitions
// (frames of the tool view and the device panel midway and exactly at the
// end, the search movie and its still picture, the archive backdrop with
// its animation or placeholder, the delete slide), the flight of a found
// file's name to its tab on the delayed calls' manual clock, the archive
// animation's names; the two animations' drawings frame by frame; and the
// gallery's pictures.

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "app/mediatablemodel.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "app/tools/recoverspace/rsanimations.h"
#include "app/tools/recoverspace/searchoptionsview.h"
#include "framework/gui/itemicons.h"
#include "framework/product/standarddefaults.h"
#include "kittest.h"
#include "tests/support/tempdir.h"
#include "uikit/aniplaceholderview.h"
#include "uikit/colorview.h"
#include "uikit/imageview.h"
#include "uikit/krqcview.h"
#include "uikit/textfield.h"
#include "uikit/viewanimation.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QSet>
#include <QTest>
#include <QTextBrowser>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr::app::rstest {
namespace {

using namespace std::chrono_literals;
constexpr int kLorvexTool = 2;

struct Side : ApplicationSide
{
    bool animations = true;
    bool limited = false;
    bool showToolAnimations() const override { return animations; }
    bool limitedSystem() const override { return limited; }
};

QString galleryFolder()
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    return folder;
}

// A composition's frame at `time` in an image of `size` (y-up canvas).
QImage frameAt(ui::Composition &c, const QSize &size, double time)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.translate(0, size.height());
    p.scale(1, -1);
    c.renderFrame(p, QSizeF(size), time);
    return image;
}

void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

int brightPixels(const QImage &image, const QRect &rect, int lightness = 150)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (image.rect().contains(x, y) && image.pixelColor(x, y).lightness() > lightness)
                ++n;
    return n;
}

class RSTransitions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rstrans", prefs.path()));
        QDir().mkpath(QString::fromStdString(tree.file("Projects/old")));
        std::ofstream(tree.file("Projects/old/big.iso"), std::ios::binary)
            << std::string(12'000'000, 'x');
        const time_t when = ::time(nullptr) - 60 * 86400;
        const timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, tree.file("Projects/old/big.iso").c_str(), times, 0);
        registerRecoverSpacePane();
        side = std::make_shared<Side>();
        previous = setApplicationSide(side);
        f = std::make_unique<test::AppFixture>();
        window().window()->resize(1200, 800);
        QApplication::processEvents();
        test::openTool(window(), kLorvexTool);
        tool = window().tools()[kLorvexTool];
        pane = dynamic_cast<AniRecoverSpaceDelegate *>(tool->delegate());
        ASSERT_TRUE(pane);
        T = pane->toolView();
        D = window().deviceInfoView();
        pump();
        t0 = viewFrame(T);
        d0 = viewFrame(D);
    }
    void TearDown() override
    {
        if (pane)
            pane->leavingTool();
        f.reset();
        setApplicationSide(previous);
        kr::setRichGraphics(false);
        setStandardUserDefaults(nullptr);
    }
    MainWindowController &window() { return f->window(); }
    void pump()
    {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            DelayedCalls::main().runDue();
        }
    }
    // Advances the manual clock in steps of 40 ms.
    void advance(double seconds)
    {
        for (double done = 0; done < seconds - 1e-9; done += 0.04) {
            DelayedCalls::main().advance(40ms);
            QApplication::processEvents();
        }
    }
    bool pumpUntil(const std::function<bool()> &done)
    {
        for (int i = 0; i < 3000 && !done(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            RunLoop::main().runOnce(2ms);
            DelayedCalls::main().advance(20ms);
        }
        return done();
    }
    void runSearch()
    {
        pane->setFile(QString::fromStdString(tree.path()));
        ASSERT_TRUE(pane->allowsPerforming());
        pane->willPerformAction();
        pane->performActionWithAC(nullptr);
        ASSERT_TRUE(
            pumpUntil([&] { return pane->run().searchState() != RSRecoverSpaceRun::Searching; }));
    }

    kr::test::TempDir prefs, tree;
    std::shared_ptr<Side> side;
    std::shared_ptr<ApplicationSide> previous;
    std::unique_ptr<test::AppFixture> f;
    ToolController *tool = nullptr;
    AniRecoverSpaceDelegate *pane = nullptr;
    QWidget *T = nullptr;
    QWidget *D = nullptr;
    QRectF t0, d0;
};

TEST_F(RSTransitions, OptionsAndSummaryMoveTheToolViewOverTheDevicePanelAndBack)
{
    ASSERT_GT(d0.height(), 0);
    pane->optionsView()->changeOptions();
    ui::KRViewAnimation *animation = pane->runningTransition();
    ASSERT_TRUE(animation);
    EXPECT_DOUBLE_EQ(animation->duration(), 0.5);
    // Midway the tool view is taller than at the start, not yet at its end.
    animation->setCurrentProgress(0.5f);
    EXPECT_GT(viewFrame(T).height(), t0.height());
    EXPECT_LT(viewFrame(T).height(), t0.height() + d0.height());
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(T), QRectF(t0.x(), t0.y(), t0.width(), t0.height() + d0.height()));
    EXPECT_EQ(viewFrame(D), QRectF(d0.x(), d0.y() + d0.height(), d0.width(), d0.height()));
    EXPECT_TRUE(pane->optionsView()->showsOptions());
    // Save: back where they were.
    pane->optionsView()->saveOptions();
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(T), t0);
    EXPECT_EQ(viewFrame(D), d0);

    // Without tool animations the same end frames are set at once.
    side->animations = false;
    pane->optionsView()->changeOptions();
    EXPECT_EQ(pane->runningTransition(), nullptr);
    EXPECT_EQ(viewFrame(T), QRectF(t0.x(), t0.y(), t0.width(), t0.height() + d0.height()));
    // A search started with the options up goes back to the summary first.
    pane->willPerformAction();
    EXPECT_FALSE(pane->optionsView()->showsOptions());
    EXPECT_EQ(viewFrame(T), t0);
    EXPECT_EQ(viewFrame(D), d0);
}

TEST_F(RSTransitions, ARunPlaysTheMovieInTheDevicePanelThenMovesTheContentUpAndBack)
{
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    // The run ended: the content moved up, the movie and its backdrop gone.
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(D), QRectF(d0.x(), d0.y() + d0.height(), d0.width(), d0.height()));
    EXPECT_EQ(viewFrame(T), QRectF(t0.x(), t0.y(), t0.width(), t0.height() + d0.height()));
    EXPECT_EQ(pane->aniMovieSuperview(), nullptr);
    EXPECT_EQ(pane->aniMovieView(), nullptr);
    EXPECT_TRUE(pane->tabsView()->isVisible());
    EXPECT_FALSE(pane->summaryView()->isVisible());
    ASSERT_TRUE(AniRecoverSpaceDelegate::searchMovie());
    EXPECT_FALSE(AniRecoverSpaceDelegate::searchMovie()->isPlaying());

    // Done: the device panel comes back down, the summary replaces the tabs.
    EXPECT_TRUE(pane->cancel());
    ASSERT_TRUE(
        pumpUntil([&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    pane->performDone();
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(D), d0);
    EXPECT_EQ(viewFrame(T), t0);
    EXPECT_TRUE(pane->summaryView()->isVisible());
    EXPECT_EQ(pane->tabsView()->parentWidget(), nullptr);
}

TEST_F(RSTransitions, TheSearchMovieIsCentredAtItsNaturalSizeAndPlays)
{
    pane->transitionToSearchTabs();
    ui::ColorView *backdrop = pane->aniMovieSuperview();
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->parentWidget(), D);
    EXPECT_EQ(viewFrame(backdrop), QRectF(0, 0, d0.width(), d0.height()));
    // The summary fades out, the tabs and the backdrop in.
    ASSERT_TRUE(pane->runningTransition());
    pane->finishTransitions();
    EXPECT_TRUE(pane->tabsView()->isVisible());
    EXPECT_FALSE(pane->summaryView()->isVisible());
    EXPECT_TRUE(backdrop->isVisible());
    // The load state arrives on the next turn: natural size, centred.
    pump();
    RSMovieView *movieView = pane->aniMovieView();
    ASSERT_TRUE(movieView);
    RSSearchMovie *movie = AniRecoverSpaceDelegate::searchMovie();
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->loadState(), 10000);
    EXPECT_TRUE(movie->loops());
    EXPECT_TRUE(movie->isPlaying());
    const QSizeF natural = movie->naturalSize();
    EXPECT_EQ(viewFrame(movieView),
              QRectF(std::floor((d0.width() - natural.width()) / 2),
                     std::floor((d0.height() - natural.height()) / 2),
                     natural.width(),
                     natural.height()));
    // A click on the movie neither stops nor starts it.
    QTest::mouseClick(movieView, Qt::LeftButton);
    EXPECT_TRUE(movie->isPlaying());
    EXPECT_EQ(movieView->contextMenuPolicy(), Qt::PreventContextMenu);
    // Black around the movie, the movie's drawing inside it.
    const QImage picture = D->grab().toImage();
    EXPECT_TRUE(ui::test::colorNear(picture.pixelColor(5, 5), Qt::black, 0));
    const QRect inside = movieView->geometry().adjusted(0, 0, 0, 0);
    EXPECT_GT(brightPixels(picture, inside), 50);
    EXPECT_TRUE(picture.save(galleryFolder() + "/recoverspace-searchmovie.png"));
    // Leaving the tool releases the shared movie.
    pane->leavingTool();
    EXPECT_EQ(AniRecoverSpaceDelegate::searchMovie(), nullptr);
}

TEST_F(RSTransitions, WithoutAnimationsOrInTheLimitedSystemTheStillPictureShows)
{
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "limited system" : "animations off");
        side->animations = limited;
        side->limited = limited;
        pane->transitionToSearchTabs();
        pump();
        EXPECT_EQ(AniRecoverSpaceDelegate::searchMovie(), nullptr);
        EXPECT_EQ(pane->aniMovieView(), nullptr);
        ui::ImageView *still = pane->aniStillView();
        ASSERT_TRUE(still);
        const QSize size = still->image().size();
        EXPECT_EQ(viewFrame(still),
                  QRectF(std::floor((d0.width() - size.width()) / 2),
                         std::floor((d0.height() - size.height()) / 2),
                         size.width(),
                         size.height()));
        pane->finishTransitions();
        EXPECT_TRUE(pane->tabsView()->isVisible());
        EXPECT_FALSE(pane->summaryView()->isVisible());
        pane->transitionToMainView();
        pane->finishTransitions();
        EXPECT_EQ(pane->aniMovieSuperview(), nullptr);
        EXPECT_TRUE(pane->summaryView()->isVisible());
    }
}

TEST_F(RSTransitions, ArchivingShowsTheAnimationAboveTheDarkDevicePanelAndComesBack)
{
    pane->transitionToSearchTabs();
    pane->transitionContentUp();
    pane->finishTransitions();
    const QRectF t1 = viewFrame(T), d1 = viewFrame(D);
    pane->run().setUIState(1);
    pane->transitionToArchive();
    ui::ColorView *a = pane->aniArchiveSuperview();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->parentWidget(), D->parentWidget());
    EXPECT_EQ(viewFrame(a),
              QRectF(d1.x(), d1.y() + d1.height(), d1.width(), t1.height() - d1.height()));
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(T), QRectF(t1.x(), t1.y() - t1.height(), t1.width(), t1.height()));
    EXPECT_EQ(viewFrame(D), QRectF(d1.x(), d1.y() - t1.height(), d1.width(), d1.height()));
    EXPECT_EQ(
        viewFrame(a),
        QRectF(d1.x(), d1.y() + d1.height() - t1.height(), d1.width(), t1.height() - d1.height()));
    EXPECT_EQ(window().outlets().deviceInfoView->color(), QColor::fromRgbF(0.9f, 0.9f, 0.9f));
    EXPECT_EQ(resizeMask(D), Resize::Width | Resize::TopMargin);
    EXPECT_EQ(pane->tabsView()->parentWidget(), nullptr);
    ui::KRQCView *view = pane->aniArchiveView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->composition());
    EXPECT_TRUE(view->isRendering());
    EXPECT_FALSE(view->composition()->valueForInputKey("TestMode").toBool());
    EXPECT_EQ(view->composition()->valueForInputKey("StringArray").toStringList(),
              QStringList{QString()});
    EXPECT_EQ(pane->aniArchiveCycle(), 0);

    // Twelve items: names drop until eight remain, then those eight stay;
    // the text is rebuilt at most once per cycle; names cut to 20.
    QStringList paths;
    for (int i = 0; i < 12; ++i)
        paths << QString("/data/Item number %1 with a long name.bin").arg(i, 2, 10, QChar('0'));
    pane->setAniArchivedFiles(paths);
    const double cycle = view->composition()->valueForOutputKey("CycleLength").toDouble();
    ASSERT_GT(cycle, 0);
    pane->showItem(paths[0].toStdString());
    const QString first = view->composition()->valueForInputKey("StringArray").toStringList()[0];
    EXPECT_EQ(first.split('\n').size(), 8);
    EXPECT_EQ(first.split('\n')[0], "Item number 01 with ");
    pane->showItem(paths[1].toStdString());
    EXPECT_EQ(view->composition()->valueForInputKey("StringArray").toStringList()[0], first);
    for (int i = 2; i < 12; ++i) {
        advance(cycle + 0.04);
        pane->showItem(paths[i].toStdString());
    }
    EXPECT_EQ(pane->aniArchivedFiles(), paths.mid(4));
    const QString last = view->composition()->valueForInputKey("StringArray").toStringList()[0];
    EXPECT_EQ(last.split('\n')[0], "Item number 04 with ");
    EXPECT_EQ(last.split('\n')[7], "Item number 11 with");
    QImage frame = window().window()->grab().toImage();
    EXPECT_TRUE(frame.save(galleryFolder() + "/recoverspace-archiving.png"));

    // Back: the tool view under the device panel again, the backdrop gone.
    pane->transitionToMainViewFromArchive();
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(D), d0);
    EXPECT_EQ(viewFrame(T), t0);
    EXPECT_EQ(pane->aniArchiveSuperview(), nullptr);
    EXPECT_EQ(pane->aniArchiveView(), nullptr);
    EXPECT_EQ(pane->run().uiState(), 0);
    EXPECT_EQ(window().outlets().deviceInfoView->color(), QColor(Qt::white));
    EXPECT_EQ(resizeMask(D), Resize::Width | Resize::BottomMargin);
}

// While the daemon removes the marked files the device panel shows each
// file's overview; at the end of the command it shows the searched folder
// again.
TEST_F(RSTransitions, TheDevicePanelShowsTheFolderAgainAfterTheDaemonCommand)
{
    auto port = std::make_shared<tools::test::FakePort>();
    tools::EngineCommandPort::install(port);
    const QString folder = QString::fromStdString(tree.path());
    const QString item = QString::fromStdString(tree.file("Projects/old/big.iso"));
    pane->setFile(folder);
    // The removal of one item of the folder, as the sheet hands it over.
    RSArchiveAndRemove::Request request;
    request.files = {std::make_shared<RSSearchResultNode>(Value::dictionary(
        {{"path", Value(item.toStdString())}, {"NSFileSize", Value(uint64_t(12'000'000))}}))};
    pane->archiveRun().start(std::move(request));
    ASSERT_TRUE(pumpUntil([&] { return !port->starts.empty(); }));
    ASSERT_EQ(port->starts[0].op, "startRemoveFiles:");
    QTextBrowser *description = window().outlets().deviceDescription;
    port->lastDelegate->progressReport(
        Value::dictionary({{"fspath", item.toStdString()}, {"max", 1}, {"current", 1}}));
    EXPECT_EQ(description->toPlainText(), side->overviewForPath(item));
    port->lastDelegate->endAsyncCommand(Value::dictionary({}));
    EXPECT_EQ(description->toPlainText(), side->overviewForPath(folder));
    EXPECT_EQ(window().outlets().deviceName->stringValue(), QFileInfo(folder).fileName());
    ASSERT_TRUE(pumpUntil([&] { return !pane->archiveRun().isRunning(); }));
    tools::EngineCommandPort::install(nullptr);
}

TEST_F(RSTransitions, ArchivingWithoutAnimationsShowsThePlaceholder)
{
    side->animations = false;
    pane->transitionToSearchTabs();
    pane->transitionContentUp();
    pane->run().setUIState(1);
    pane->transitionToArchive();
    EXPECT_EQ(pane->runningTransition(), nullptr);
    EXPECT_EQ(pane->aniArchiveView(), nullptr);
    ASSERT_TRUE(pane->aniPlaceholder());
    EXPECT_TRUE(pane->aniPlaceholder()->isRunning());
    EXPECT_EQ(pane->aniPlaceholder()->parentWidget(), pane->aniArchiveSuperview());
    // The placeholder pictures the archive as a still, and the names going
    // into it as they are reported: the area is never left empty.
    QWidget *area = pane->aniPlaceholder();
    area->resize(600, 300);
    const QImage empty = kr::ui::test::renderView(area);
    QSet<QRgb> colours;
    for (int y = 0; y < empty.height(); y += 2)
        for (int x = 0; x < empty.width(); x += 2)
            colours.insert(empty.pixel(x, y));
    EXPECT_GT(colours.size(), 32) << "only the placeholder's backdrop";
    pane->setAniArchivedFiles({"/a/Report.pdf", "/b/Photos"});
    pane->showItem("/a/Report.pdf");
    const QImage named = kr::ui::test::renderView(area);
    EXPECT_NE(named, empty) << "the reported name is not drawn";
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(named.save(folder + "/recoverspace-archive-still.png"));
    pane->transitionToMainViewFromArchive();
    EXPECT_EQ(viewFrame(D), d0);
    EXPECT_EQ(viewFrame(T), t0);
    EXPECT_EQ(pane->aniPlaceholder(), nullptr);
}

TEST(RSRefusals, AVolumeMountedReadOnlyIsRefusedWithItsTrueReason)
{
    // Lorvex works on volumes mounted writable. The FAT volume of sdd is
    // mounted read-only through the user-space driver (the system's kernel
    // has none), the ext4 volume of sdb read-only by the kernel: both drives
    // can be written, so neither is "locked".
    registerRecoverSpacePane();
    test::AppFixture f(true);
    MainWindowController &w = f.window();
    std::vector<media::MountEntry> mounts;
    for (media::MountEntry entry : f.fake->mounts()) {
        if (entry.mountPoint == "/media/linux")
            entry.readOnly = true;
        mounts.push_back(entry);
    }
    auto fat = f.fake->mountEntryFor("sdd1", "/media/FATVOL", "fuse.vfat");
    ASSERT_TRUE(fat);
    fat->readOnly = true;
    mounts.push_back(*fat);
    f.fake->setMounts(mounts);
    ASSERT_TRUE(test::pumpUntil([&] { return f["sdd1"]->isMounted(); }));
    ASSERT_TRUE(test::pumpUntil([&] { return !f["sdb3"]->isWritable(); }));
    w.setDevices(f.devicesOf());
    w.setVolumes(f.volumesOf());
    test::openTool(w, kLorvexTool);
    const QString cannot = "The current operation cannot be performed on this drive.";
    const struct
    {
        const char *medium;
        const char *reason;
    } rows[] = {
        {"sdd1", " The volume is mounted read-only, as this system has no FAT driver that writes."},
        {"sdb3", " The volume is mounted read-only."},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(f[row.medium]->isMediaWritable()) << row.medium;
        const int at = w.volumeModel()->rowOf(f[row.medium]);
        ASSERT_GE(at, 0) << row.medium;
        EXPECT_FALSE(w.isMediaSelectable(f[row.medium])) << row.medium;
        EXPECT_EQ(w.toolTipForRow(false, at).toStdString(), (cannot + row.reason).toStdString())
            << row.medium;
    }
    if (auto *pane = dynamic_cast<AniRecoverSpaceDelegate *>(w.tools()[kLorvexTool]->delegate()))
        pane->leavingTool();
}

TEST_F(RSTransitions, RemovingSlidesTheDevicePanelInBelowTheResultsAndOutAgain)
{
    pane->transitionToSearchTabs();
    pane->transitionContentUp();
    pane->finishTransitions();
    const QRectF t1 = viewFrame(T), d1 = viewFrame(D);
    pane->run().setUIState(2);
    // These move through the kit's view animation, animated with the
    // application's view animations only.
    ui::setShowAnimatedMenu(true);
    pane->transitionToDelete();
    ui::KRViewAnimation *animation = pane->runningTransition();
    ASSERT_TRUE(animation);
    // Placed first below the tool view's top edge.
    animation->setCurrentProgress(0.0f);
    EXPECT_EQ(viewFrame(D), QRectF(d1.x(), t1.y() - d1.height(), d1.width(), d1.height()));
    pane->finishTransitions();
    EXPECT_EQ(viewFrame(D), QRectF(d1.x(), t1.y(), d1.width(), d1.height()));
    EXPECT_EQ(viewFrame(T),
              QRectF(t1.x(), t1.y() + d1.height(), t1.width(), t1.height() - d1.height()));
    EXPECT_EQ(resizeMask(D), Resize::Width | Resize::TopMargin);
    EXPECT_TRUE(pane->tabsView()->isVisible());
    // The overview of each processed item shows in the panel.
    pane->showItem(tree.file("Projects/old/big.iso"));
    EXPECT_EQ(pane->aniArchiveCycle(), 0);
    const QImage removing = window().window()->grab().toImage();
    EXPECT_TRUE(removing.save(galleryFolder() + "/recoverspace-removing.png"));

    pane->transitionToMainViewFromDelete();
    EXPECT_EQ(pane->run().uiState(), 0);
    EXPECT_TRUE(pane->summaryView()->isVisible());
    EXPECT_EQ(pane->tabsView()->parentWidget(), nullptr);
    pane->finishTransitions();
    ui::setShowAnimatedMenu(false);
    EXPECT_EQ(viewFrame(D), d0);
    EXPECT_EQ(viewFrame(T), t0);
    EXPECT_EQ(resizeMask(D), Resize::Width | Resize::BottomMargin);
}

TEST_F(RSTransitions, AFoundFilesNameFliesToItsTabFadingInAndOutAndTurnsBlack)
{
    kr::setRichGraphics(true);
    pane->setMovieLoopTimeSource([] { return 0.0; });
    pane->transitionToSearchTabs();
    pane->finishTransitions();
    pump();
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    pane->animateFileToTab("/data/Report.final.pdf", plan);
    ASSERT_TRUE(pane->isFlying());
    RSAniWindow *flight = pane->aniWindow();
    ASSERT_TRUE(flight);
    EXPECT_TRUE(flight->isVisible());
    EXPECT_EQ(flight->parentWidget(), window().window());
    EXPECT_TRUE(flight->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(flight->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(flight->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flight->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(flight->canBecomeKeyWindow());
    QLabel *text = pane->aniTextField();
    EXPECT_EQ(text->text(), "Report.final");
    auto opacity
        = [&] { return static_cast<QGraphicsOpacityEffect *>(text->graphicsEffect())->opacity(); };
    EXPECT_EQ(opacity(), 0.0);
    EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(Qt::white));
    // It starts in the middle of the movie (no sway at loop time 0).
    QWidget *content = window().outlets().contentView;
    const QPoint backdrop = pane->aniMovieSuperview()->mapTo(content, QPoint(0, 0));
    const double mh = pane->aniMovieSuperview()->height();
    const double my = content->height() - backdrop.y() - mh;
    const QRectF start = ui::frameOf(text);
    EXPECT_EQ(start.x(),
              backdrop.x() + std::floor((pane->aniMovieSuperview()->width() - text->width()) / 2));
    EXPECT_EQ(start.y(), my + std::floor((mh - text->height()) / 2));
    // A second result during the flight starts none.
    pane->animateFileToTab("/data/Other.txt", plan);
    EXPECT_EQ(text->text(), "Report.final");

    // Fading in over the first 0.167 of 2.5 s, then fully shown; it turns
    // black once it has travelled half the movie's height downwards.
    advance(0.2);
    EXPECT_NEAR(opacity(), 0.2 / 2.5 / 0.167, 0.05);
    EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(Qt::white));
    advance(1.0);
    EXPECT_EQ(opacity(), 1.0);
    bool turned = false;
    while (pane->isFlying() && !turned) {
        const double yBefore = ui::frameOf(text).y();
        advance(0.04);
        if (text->palette().color(QPalette::WindowText) == QColor(Qt::black)) {
            turned = true;
            EXPECT_GT(start.y() - ui::frameOf(text).y(), std::floor(mh / 2) - 1);
            EXPECT_LE(start.y() - yBefore, std::floor(mh / 2) + 1);
        }
    }
    EXPECT_TRUE(turned);
    // The window over the main window's content, as a person sees it.
    QImage during = content->grab().toImage();
    {
        QPainter p(&during);
        p.drawImage(0, 0, flight->grab().toImage());
    }
    EXPECT_TRUE(during.save(galleryFolder() + "/recoverspace-flight.png"));
    // Near the end it fades out; after 2.5 s the flight is over.
    advance(2.5);
    EXPECT_FALSE(pane->isFlying());
    EXPECT_FALSE(flight->isVisible());
    // Its end: the tab button's origin, 2 points to the right.
    const QWidget *tab = pane->tabButton(0);
    const QPoint tabTop = tab->mapTo(content, QPoint(0, 0));
    const QPointF end = pane->originForProgress(1.0);
    EXPECT_DOUBLE_EQ(end.x(), tabTop.x() + 2);
    EXPECT_DOUBLE_EQ(end.y(), content->height() - tabTop.y() - tab->height());

    // With the full-animation flag off nothing flies.
    kr::setRichGraphics(false);
    pane->animateFileToTab("/data/Report.pdf", plan);
    EXPECT_FALSE(pane->isFlying());
}

// Stop while the search runs ends the flight of a found file's name at
// once, not when the last search is over.
TEST_F(RSTransitions, StopDuringTheSearchEndsTheFlightAtOnce)
{
    kr::setRichGraphics(true);
    pane->setMovieLoopTimeSource([] { return 0.0; });
    // The large-file plan's worker holds before it places its first result,
    // so the run goes on while the name flies.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool arrived = false, open = false;
        bool hasArrived()
        {
            std::lock_guard lock(mutex);
            return arrived;
        }
        void release()
        {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // Whatever happens, the worker goes on at the end.
    struct Release
    {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->release(); }
    } releaseAtEnd{gate};
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    plan->setWorkerHook([gate](const char *step, RSSearchResultNode *) {
        if (std::string(step) != "sum")
            return;
        std::unique_lock lock(gate->mutex);
        gate->arrived = true;
        gate->changed.wait(lock, [&] { return gate->open; });
    });
    pane->setFile(QString::fromStdString(tree.path()));
    ASSERT_TRUE(pane->allowsPerforming());
    tool->performAction();
    // The name flies with the first result; the clock then stands, so the
    // flight lasts until the worker holds.
    ASSERT_TRUE(pumpUntil([&] { return pane->isFlying(); })) << "no result flew";
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !gate->hasArrived() && std::chrono::steady_clock::now() < end;) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        RunLoop::main().runOnce(2ms);
        DelayedCalls::main().runDue();
    }
    ASSERT_TRUE(gate->hasArrived());
    ASSERT_TRUE(pane->isFlying());
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Searching);
    ASSERT_TRUE(tool->isRunning());

    click(tool->outlets().stopPerform);
    EXPECT_FALSE(pane->isFlying()) << "the name flies on after Stop";
    EXPECT_FALSE(pane->aniWindow() && pane->aniWindow()->isVisible());
    EXPECT_EQ(pane->progressText(), QString::fromUtf8("Canceling\u2026"));

    // The run ends, cancelled: the tool goes back to its main view by
    // itself.
    gate->release();
    ASSERT_TRUE(pumpUntil([&] {
        return !tool->isRunning() && pane->run().searchState() == RSRecoverSpaceRun::Welcome;
    }));
    plan->setWorkerHook({});
    EXPECT_FALSE(pane->isFlying());
}

TEST(RSAnimationDrawings, TheSearchLoopMovesAndLoops)
{
    registerRecoverSpaceAnimations();
    auto movie = ui::CompositionRegistry::create(kRSSearchMovieName);
    ASSERT_TRUE(movie);
    const QSize size(400, 150);
    const QImage a = frameAt(*movie, size, 0.0);
    const QImage b = frameAt(*movie, size, 1.5);
    const QImage again = frameAt(*movie, size, RSSearchLoopComposition::kLoopLength);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, again);
    // The lens's ring is light; far from it, the backdrop is black.
    const QPointF lens = RSSearchLoopComposition::lensCentre(QSizeF(size), 1.5);
    const QRect around(int(lens.x()) - 40, size.height() - int(lens.y()) - 40, 80, 80);
    EXPECT_GT(brightPixels(b, around), 40);
    EXPECT_TRUE(ui::test::colorNear(b.pixelColor(1, 1), Qt::black, 0));
    QImage strip(size.width(), size.height() * 3, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&strip);
    for (int i = 0; i < 3; ++i)
        p.drawImage(0, i * size.height(), frameAt(*movie, size, i * 2.0));
    p.end();
    EXPECT_TRUE(strip.save(galleryFolder() + "/recoverspace-searchloop-frames.png"));
}

TEST(RSAnimationDrawings, TheArchivingAnimationFliesItsNamesIntoTheBox)
{
    registerRecoverSpaceAnimations();
    auto archiving = ui::CompositionRegistry::create(kRSArchivingName);
    ASSERT_TRUE(archiving);
    EXPECT_TRUE(archiving->inputKeys().contains("TestMode"));
    EXPECT_TRUE(archiving->inputKeys().contains("StringArray"));
    EXPECT_EQ(archiving->valueForOutputKey("CycleLength").toDouble(),
              RSArchivingComposition::kCycleLength);
    auto *c = static_cast<RSArchivingComposition *>(archiving.get());
    EXPECT_EQ(c->lines().size(), 4); // test mode's sample names
    EXPECT_TRUE(c->setValueForInputKey("TestMode", false));
    EXPECT_TRUE(c->setValueForInputKey("StringArray", QStringList{QString()}));
    EXPECT_TRUE(c->lines().isEmpty());
    const QSize size(600, 320);
    const QRect names(0, 0, int(size.width() * 0.45), int(size.height() * 0.5));
    const int none = brightPixels(frameAt(*c, size, 0.0), names);
    c->setValueForInputKey("StringArray", QStringList{"Alpha.mov\nBeta.zip\nGamma.pkg"});
    EXPECT_EQ(c->lines(), (QStringList{"Alpha.mov", "Beta.zip", "Gamma.pkg"}));
    // At the start of a cycle the names stand at the left; by its end they
    // have gone into the box.
    const QImage start = frameAt(*c, size, 0.0);
    const QImage late = frameAt(*c, size, RSArchivingComposition::kCycleLength * 0.95);
    EXPECT_GT(brightPixels(start, names), none + 40);
    EXPECT_LE(brightPixels(late, names), none + 5);
    QImage strip(size.width(), size.height() * 3, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&strip);
    for (int i = 0; i < 3; ++i)
        p.drawImage(0,
                    i * size.height(),
                    frameAt(*c, size, RSArchivingComposition::kCycleLength * i / 3.0));
    p.end();
    EXPECT_TRUE(strip.save(galleryFolder() + "/recoverspace-archiving-frames.png"));
}

} // namespace
} // namespace kr::app::rstest
