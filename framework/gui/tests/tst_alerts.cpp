// Alerts, text colours, the graphics-switching answer and the document
// types of the window-system form, in the kit's offscreen harness.

#include "framework/gui/guiapplication.h"
#include "framework/product/krapplication.h"
#include "kittest.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "tests/support/tempdir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

using namespace kr;

namespace {

// Presses the button titled `title` of the next modal box, remembering what
// the box showed.
struct Presser
{
    QString title;
    // These fields keep their defaults until a box is found, so a test that compares them also
    // notices that no box appeared.
    QString text;
    QString informative;
    Qt::TextFormat informativeFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;

    // Call before the alert. A modal alert blocks in its own event loop, and this timer fires
    // inside that loop. The Presser must stay alive until then, since the timer holds a plain
    // pointer to it.
    void arm()
    {
        QTimer::singleShot(20, [this] { tryPress(); });
    }
    // Tries again every 20 ms until a message box is the active modal widget. Everything is read
    // before the click, because the click ends the box.
    void tryPress()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            arm();
            return;
        }
        text = box->text();
        icon = box->icon();
        // Looked up by the object name Qt gives the label, since the text format in force is a
        // property of the label. Without informative text there may be no label, and both fields
        // keep their defaults.
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
            informative = label->text();
            informativeFormat = label->textFormat();
        }
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == title) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << title.toStdString();
        // Ends the modal loop after the failure is recorded; otherwise the alert call would never
        // return and the test would hang.
        box->reject();
    }
};

class App : public QMGUIApplication
{};

TEST(Alerts, ThreeButtonFormsAnswerTheCodeOfThePressedButton)
{
    App app;
    // The answer follows the position of the title, not its wording: first title 1, second 0,
    // third -1.
    struct Case
    {
        const char *press;
        int code;
    } cases[] = {{"Go", 1}, {"Stop", 0}, {"Later", -1}};
    for (const auto &c : cases) {
        // A fresh Presser for each case, so an icon seen in an earlier round cannot satisfy the
        // check.
        Presser presser{QString::fromLatin1(c.press)};
        presser.arm();
        EXPECT_EQ(app.alertWithTitle("Title", "Message", "Go", "Stop", "Later"), c.code) << c.press;
        EXPECT_EQ(presser.icon, QMessageBox::Information);
    }
    Presser critical{QStringLiteral("Stop")};
    critical.arm();
    // With an empty third title the second button still answers 0.
    EXPECT_EQ(app.criticalAlertWithTitle("Title", "Message", "Go", "Stop", ""), 0);
    EXPECT_EQ(critical.icon, QMessageBox::Critical);
}

// Percent sequences and tags must come through untouched. The format matters as well as the
// string: under Qt::AutoText the label could take <i> for markup and draw it as italics.
TEST(Alerts, TextsShowAsTyped)
{
    App app;
    Presser presser{QStringLiteral("OK")};
    presser.arm();
    app.alertWithTitle("Disk %@ <b>", "Volume %@ has <i>no</i> space %d", "OK", "", "");
    EXPECT_EQ(presser.text, QStringLiteral("Disk %@ <b>"));
    EXPECT_EQ(presser.informative, QStringLiteral("Volume %@ has <i>no</i> space %d"));
    EXPECT_EQ(presser.informativeFormat, Qt::PlainText);
}

TEST(Alerts, OneButtonFormIsASheetOnAFreeMainWindowAndModalOtherwise)
{
    App app;
    QWidget window;
    window.resize(300, 200);
    // The sheet form needs a main window that is shown, so the test stops here if the window
    // cannot be activated.
    ASSERT_TRUE(ui::test::activate(&window));
    app.setMainWindow(&window);
    ASSERT_EQ(app.mainWindow(), &window);

    // A free main window: the call returns before the box is dismissed.
    EXPECT_EQ(app.criticalAlertWithTitle("Eject Error", "It failed.", "OK"), 1);
    auto *sheet = window.findChild<QMessageBox *>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->icon(), QMessageBox::Critical);

    // With that sheet up the next one-button alert is modal and returns
    // when pressed.
    Presser presser{QStringLiteral("Fine")};
    presser.arm();
    EXPECT_EQ(app.alertWithTitle("Second", "Again.", "Fine"), 1);
    EXPECT_EQ(presser.text, QStringLiteral("Second"));
    sheet->close();
    // Lets the events caused by closing the sheet run before the main window is hidden.
    QApplication::processEvents();

    // No main window at all: modal as well.
    window.hide();
    // Also detaches the window from app before the end of the test, where the window, declared
    // later, is destroyed first.
    app.setMainWindow(nullptr);
    Presser lone{QStringLiteral("OK")};
    lone.arm();
    EXPECT_EQ(app.alertWithTitle("Lone", "Nobody home.", "OK"), 1);
    EXPECT_EQ(lone.text, QStringLiteral("Lone"));
}

// Expected values are 8-bit channels divided by 255, for example 220 / 255, about 0.863, for the
// red of the error colour.
TEST(Alerts, TextColours)
{
    const QColor error = QMGUIApplication::errorTextColor();
    EXPECT_FLOAT_EQ(error.redF(), 220.0f / 255.0f);
    EXPECT_FLOAT_EQ(error.greenF(), 0.0f);
    EXPECT_FLOAT_EQ(error.blueF(), 0.0f);
    EXPECT_FLOAT_EQ(error.alphaF(), 1.0f);
    const QColor warning = QMGUIApplication::warningTextColor();
    EXPECT_FLOAT_EQ(warning.redF(), 1.0f);
    EXPECT_FLOAT_EQ(warning.greenF(), 180.0f / 255.0f);
    EXPECT_FLOAT_EQ(warning.blueF(), 20.0f / 255.0f);
}

TEST(Alerts, AutoSwitchingGraphicsByModelGenerationAndDeviceCount)
{
    // The false rows vary the device count, the generation or the model name. "MacBookPro10,1"
    // guards the digit rule: its digits form 101, whose leading digit is 1, so it does not count
    // as a generation above 6.
    struct Case
    {
        const char *model;
        size_t devices;
        bool answer;
    } cases[] = {
        {"MacBookPro6,2", 2, true},   // digits 62: generation 6
        {"MacBookPro6,2", 1, false},  // one display device
        {"macbookpro6,2", 2, true},   // letters compared without case
        {"MacBookPro5,1", 2, false},  // digits 51: generation 5
        {"MacBookPro10,1", 2, false}, // digits 101: generation 1
        {"MacBookPro11,3", 2, false}, // digits 113: generation 1 as well
        {"MacBookAir6,2", 2, false},
        {"", 2, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gui::autoSwitchingGPUs(c.model, c.devices), c.answer)
            << c.model << " with " << c.devices;
    }
    gui::setDisplayDeviceCounter([] { return size_t(3); });
    EXPECT_EQ(gui::displayDeviceCount(), 3u);
    // The counter is set through a free function and would outlive this test, so the empty
    // function takes the replacement out again.
    gui::setDisplayDeviceCounter({});
}

TEST(Alerts, DocumentIdentifiersListEveryContentTypeInOrder)
{
    test::TempDir dir;
    const std::string bundle = dir.path() + "/Fixture.app";
    ASSERT_TRUE(makeDirectories(bundle + "/Contents"));
    // Three document types, of which the middle one has no content types. It must be skipped
    // without ending the list, so the result joins the two identifiers of the first entry and the
    // one of the third.
    Value info = Value::dictionary({
        {"CFBundleDocumentTypes",
         Value::array({
             Value::dictionary(
                 {{"LSItemContentTypes", Value::array({"public.disk-image", "com.q.one"})}}),
             Value::dictionary({{"CFBundleTypeName", "no types"}}),
             Value::dictionary({{"LSItemContentTypes", Value::array({"com.q.two"})}}),
         })},
    });
    auto xml = encodeXmlPlist(info);
    ASSERT_TRUE(xml);
    ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/Info.plist", *xml));
    EXPECT_EQ(gui::documentIdentifiersOfBundle(bundle),
              (std::vector<std::string>{"public.disk-image", "com.q.one", "com.q.two"}));
    // A bundle that does not exist gives an empty list.
    EXPECT_TRUE(gui::documentIdentifiersOfBundle(dir.path() + "/Missing.app").empty());
}

// The product's application object on the window-system form: a failed
// media operation shows the critical alert, a suppressed medium nothing.
class ProductApp : public QMGUIApplicationForm<KRApplication>
{
public:
    ProductApp()
        : QMGUIApplicationForm<KRApplication>(ProductBuild::MainApplication)
    {}
};

TEST(Alerts, FailedMediaOperationShowsTheCriticalAlert)
{
    ProductApp app;
    // Without a main window the one-button alert is modal, which the Presser relies on: it looks
    // only at the active modal widget.
    app.setMainWindow(nullptr);
    // The operation name becomes the title "Mount Error", and the code 16 is shown in hexadecimal
    // as 0x10 at the end of the message.
    const Value::Dictionary info = {
        {kMediaOpFailureTypeKey, "Mount"},
        {kMediaOpFailureErrorKey, 16},
        {kMediaOpFailureErrorStringKey, "Resource busy"},
    };
    Presser presser{QStringLiteral("OK")};
    presser.arm();
    // Returns only after the Presser has clicked OK, so the recorded texts can be compared right
    // away.
    app.mediaError(ProductMediumFake("sdb1", "Data", std::string(40, 'a')), info);
    EXPECT_EQ(presser.text, QStringLiteral("Mount Error"));
    EXPECT_EQ(presser.icon, QMessageBox::Critical);
    EXPECT_EQ(presser.informative,
              QStringLiteral("Mount attempt failed for \"Data\". Resource busy (sdb1,  0x10)"));

    // Kept out of the interface: no box at all (a modal one would wait).
    app.mediaError(ProductMediumFake("sdb2", "Hidden", std::string(40, 'b'), true), info);
    // Catches a box that was shown without blocking, such as a sheet or other non-modal window,
    // which the call's mere return would not reveal.
    for (QWidget *top : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<QMessageBox *>(top), nullptr);
}

} // namespace
