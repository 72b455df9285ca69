/*
 * Checks the controls that are drawn from named images, together with the text and toolbar helpers
 * used beside them. A fake image store supplies plain coloured images and records which names are
 * asked for, so a test can check both the choice of image and where it lands. Making the images
 * transparent leaves only the title or the cell's own image to measure. Most controls are built in
 * code, but some tests build them both ways, since the build origin decides which fonts and
 * shadows they get.
 */
#include "controltest.h"
#include "uikit/calloutwindow.h"
#include "uikit/hudcontrols.h"
#include "uikit/imagebuttons.h"
#include "uikit/imagestore_fake.h"
#include "uikit/popupbuttons.h"
#include "uikit/revealbutton.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/stopbutton.h"

#include <QPushButton>

using namespace kr::ui;
using namespace kr::ui::test;

namespace {

// Looks through the names asked for since the store was made or last cleared, so a name left from
// an earlier render would still count.
bool askedFor(const ScopedFakeImageStore &store, const QString &name)
{
    return store->asked().contains(name);
}

// Passes for the given cell class and for classes derived from it; a null cell fails, because
// dynamic_cast then gives null.
template<class Control, class Cell>
bool hasCell(Control &control)
{
    return dynamic_cast<Cell *>(control.cell()) != nullptr;
}

} // namespace

// Controls made from an interface get their painter and the interface's
// extras; made in code, only what their own initializer sets.
TEST(InterfaceControls, EachControlHasItsPainterAndItsExtras)
{
    for (BuildOrigin origin : {BuildOrigin::Code, BuildOrigin::Interface}) {
        const bool fromInterface = origin == BuildOrigin::Interface;
        const QFont standard = systemFont(kSystemFontSize);
        const QFont bold115 = boldSystemFont(11.5);
        SCOPED_TRACE(fromInterface ? "interface" : "code");

        HUDButton hud(nullptr, origin);
        // The extra parentheses keep the macro from splitting its argument at the comma between
        // the template arguments.
        EXPECT_TRUE((hasCell<HUDButton, HUDButtonCell>(hud)));
        EXPECT_EQ(hud.cell()->font(), fromInterface ? bold115 : standard);
        KRBlackButton black(nullptr, origin);
        EXPECT_TRUE((hasCell<KRBlackButton, KRBlackButtonCell>(black)));
        EXPECT_EQ(black.cell()->font(), fromInterface ? bold115 : standard);
        GradientButton gradient(nullptr, origin);
        EXPECT_TRUE((hasCell<GradientButton, GradientButtonCell>(gradient)));
        EXPECT_EQ(gradient.cell()->font(), fromInterface ? bold115 : standard);
        // An explicit small size wins over the interface's bold 11.5 font, whichever way the
        // button is made.
        GradientButton small(nullptr, origin, ControlSize::Small);
        EXPECT_EQ(small.cell()->font(), systemFont(kSmallSystemFontSize)) << "keeps its font";

        EtchedText etched(nullptr, origin);
        auto *etchedCell = dynamic_cast<EtchedTextCell *>(etched.cell());
        ASSERT_NE(etchedCell, nullptr);
        // The shadow colour is optional: a field made in code has none at all, which differs from
        // having a transparent one.
        EXPECT_EQ(etchedCell->shadowColor(),
                  fromInterface ? std::optional<QColor>(whiteColor()) : std::nullopt);

        QMHUDButton hudButton(nullptr, origin);
        EXPECT_TRUE((hasCell<QMHUDButton, QMHUDButtonCell>(hudButton)));
        // Unlike the three image buttons above, this one keeps the standard font when it comes
        // from an interface.
        EXPECT_EQ(hudButton.cell()->font(), standard);
        QMHUDSlider hudSlider(nullptr, origin);
        EXPECT_TRUE((hasCell<QMHUDSlider, QMHUDSliderCell>(hudSlider)));
        QMHUDTextField hudField(nullptr, origin);
        // typeid compares the exact class. A dynamic_cast would also accept a derived cell and so
        // miss a replaced one.
        EXPECT_EQ(typeid(*hudField.cell()), typeid(TextFieldCell)) << "the standard text cell";
        EXPECT_EQ(hudField.textColor(), calibratedWhite(0.9));
        QMStopButton stop(nullptr, origin);
        EXPECT_TRUE((hasCell<QMStopButton, QMStopButtonCell>(stop)));
        GradientSlider slider(nullptr, origin);
        EXPECT_TRUE((hasCell<GradientSlider, GradientSliderCell>(slider)));
        GradientPopUpButton popUp(nullptr, origin);
        EXPECT_TRUE((hasCell<GradientPopUpButton, GradientPopUpButtonCell>(popUp)));
        BlackGradientPopUpButton blackPopUp(nullptr, origin);
        EXPECT_TRUE((hasCell<BlackGradientPopUpButton, BlackGradientPopUpButtonCell>(blackPopUp)));
        ToolbarPopUpButton toolbar(nullptr, origin);
        EXPECT_TRUE((hasCell<ToolbarPopUpButton, ToolbarPopUpButtonCell>(toolbar)));
        QMCALButton callout(nullptr, origin);
        EXPECT_TRUE((hasCell<QMCALButton, QMCALButtonCell>(callout)));
        QMCALLabelTextField label(nullptr, origin);
        EXPECT_NE(dynamic_cast<QMCALLabelTextFieldCell *>(label.cell()), nullptr);
        // The label's colour and font are its own settings, so they are the same for both origins.
        EXPECT_EQ(label.textColor(), calibratedWhite(0.45));
        EXPECT_EQ(label.cellFont(), boldSystemFont(11));
        QMITSegmentedControl segmented(nullptr, origin);
        // Cells belong to segments, so the count has to be set before cellAt can be asked for
        // them.
        segmented.setSegmentCount(3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(dynamic_cast<QMITSegmentedCell *>(segmented.cellAt(i)), nullptr);
        QMRevealButton reveal(nullptr, origin);
        EXPECT_TRUE((hasCell<QMRevealButton, QMRevealButtonCell>(reveal)));
    }
}

TEST(InterfaceControls, StandardButtonBesideThemKeepsTheStandardLook)
{
    QPushButton before(QStringLiteral("OK"));
    before.resize(80, 24);
    // The reference is drawn before any custom control exists here, and the second button while
    // one is alive. A control that altered the application's style or palette would make the two
    // images differ.
    const QImage standard = renderView(&before);
    HUDButton hud(nullptr, BuildOrigin::Interface);
    QPushButton after(QStringLiteral("OK"));
    after.resize(80, 24);
    EXPECT_EQ(renderView(&after), standard);
}

TEST(HUDButtonImages, DisabledButtonUsesNormalImagesAtHalfOpacityAndGreyTitle)
{
    ScopedFakeImageStore store;
    store->setDefault(QSize(10, 20), Qt::white);
    HUDButton button;
    button.resize(80, 24);
    button.setEnabled(false);
    const QImage image = renderView(&button);
    for (const char *name : {"HUDButtonLeftN", "HUDButtonFillN", "HUDButtonRightN"})
        EXPECT_TRUE(askedFor(store, name)) << name;
    EXPECT_FALSE(askedFor(store, "HUDButtonLeftD"));
    // Opaque white images drawn at half opacity give 255 / 2, about 128. The check for the D image
    // above makes sure the dimming does not come from a separate disabled image.
    EXPECT_NEAR(pixelAt(image, {40, 12}, false).alpha(), 128, 2);

    HUDButtonCell cell;
    cell.setEnabled(false);
    cell.setTitle(kBlock);
    const QImage title = drawInto(QSize(80, 24), [&](QPainter &p) {
        // The inner store takes over while the cell draws and makes the bezel transparent, so the
        // strongest pixel belongs to the title. When the lambda ends, requests reach the outer
        // store again, which the pressed check below depends on.
        ScopedFakeImageStore none;
        none->setDefault(QSize(1, 1), Qt::transparent);
        cell.drawWithFrame(p, QRectF(0, 0, 80, 24), CellContext{});
    });
    EXPECT_TRUE(colorNear(strongestPixel(title), calibratedWhite(0.5)));

    store->clearAsked();
    button.setEnabled(true);
    button.setDown(true);
    renderView(&button);
    EXPECT_TRUE(askedFor(store, "HUDButtonFillP"));
}

TEST(ImageButtons, BlackAndGradientButtonsTakeStateImages)
{
    struct Case
    {
        bool enabled;
        bool pressed;
        const char *suffix;
    };
    // The last case is both disabled and pressed and expects D: being disabled takes precedence.
    for (const Case c : {Case{true, false, "N"}, Case{true, true, "P"}, Case{false, true, "D"}}) {
        // A fresh store for each case keeps the names asked for in one state from satisfying the
        // checks of the next.
        ScopedFakeImageStore store;
        KRBlackButton black;
        GradientButton gradient;
        for (CellButton *button :
             {static_cast<CellButton *>(&black), static_cast<CellButton *>(&gradient)}) {
            button->resize(80, 24);
            button->setEnabled(c.enabled);
            button->setDown(c.pressed);
            renderView(button);
        }
        // Three pieces for each of two prefixes, for example KRBlackButtonLeftN. Unlike HUDButton,
        // these two have D images of their own for the disabled state.
        for (const char *prefix : {"KRBlackButton", "GradientButton"})
            for (const char *piece : {"Left", "Fill", "Right"})
                EXPECT_TRUE(askedFor(store, QString("%1%2%3").arg(prefix, piece, c.suffix)))
                    << prefix << piece << c.suffix;
    }
}

TEST(ImageButtons, ADisabledBlackButtonDimsItsWhiteTitle)
{
    // The title alone (no bezel): opaque white when enabled, faint when not.
    auto title = [](bool enabled) {
        KRBlackButtonCell cell;
        cell.setEnabled(enabled);
        cell.setTitle(kBlock);
        return drawInto(QSize(80, 24), [&](QPainter &p) {
            ScopedFakeImageStore none;
            none->setDefault(QSize(1, 1), Qt::transparent);
            cell.drawWithFrame(p, QRectF(0, 0, 80, 24), CellContext{});
        });
    };
    EXPECT_GT(strongestPixel(title(true)).alpha(), 240);
    // Dimming works through opacity, not colour: the pixel is still light, but its alpha has to
    // lie between 90 and 200, against more than 240 when enabled.
    EXPECT_GT(strongestPixel(title(false)).lightness(), 240) << "still white";
    const int dimmed = strongestPixel(title(false)).alpha();
    EXPECT_GT(dimmed, 90);
    EXPECT_LT(dimmed, 200) << "its shadow shows through";
}

TEST(ImageButtons, BlackButtonTitlesAreWhite)
{
    KRBlackButtonCell cell;
    cell.setTitle(QStringLiteral("Start"));
    EXPECT_EQ(cell.attributedTitle().string(), QStringLiteral("Start"));
    EXPECT_EQ(cell.attributedTitle().attributesAt(0).foregroundColor, whiteColor());

    // The first letter is red in bold 20 and the other three are in system 9 with no colour, so
    // the title mixes both fonts and colours.
    AttributedString red(QStringLiteral("Stop"));
    TextAttributes first;
    first.foregroundColor = QColor(Qt::red);
    first.font = boldSystemFont(20);
    red.addAttributes(first, 0, 1);
    TextAttributes rest;
    rest.font = systemFont(9);
    red.addAttributes(rest, 1, 3);
    cell.setAttributedTitle(red);
    EXPECT_EQ(cell.attributedTitle().string(), QStringLiteral("Stop"));
    // The whole title ends up white and in the font of its first character; the 9-point font of
    // the rest is dropped.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cell.attributedTitle().attributesAt(i).foregroundColor, whiteColor());
        EXPECT_EQ(cell.attributedTitle().attributesAt(i).font, boldSystemFont(20));
    }
    // An empty title has no first character to take a font from, so it is a case of its own and
    // has to stay empty.
    cell.setAttributedTitle(AttributedString());
    EXPECT_EQ(cell.attributedTitle().length(), 0);
}

TEST(ImageButtons, GradientCheckBoxWithTitleSitsOnePointHigher)
{
    ScopedFakeImageStore store;
    store->setDefault(QSize(14, 14), Qt::red);
    // Builds a new button for each title and returns the first row, counted from the top, that
    // contains the red box.
    const auto topOfBox = [&](const QString &title) {
        GradientButton button;
        button.resize(120, 24);
        button.setKind(ButtonKind::Switch);
        // For a switch, the bezel style chooses the picture: regular square gives a check box,
        // rounded a radio button, as the next test shows.
        button.cell()->setBezelStyle(BezelRegularSquare);
        button.setState(1);
        button.setTitle(title);
        return rowsOf(renderView(&button), Qt::red).first;
    };
    const int untitled = topOfBox(QString());
    // A 14-point box in a 24-point button starts at row (24 - 14) / 2 = 5; with a title it starts
    // at row 4.
    EXPECT_EQ(topOfBox(QStringLiteral("Verify")), untitled - 1);
    EXPECT_EQ(untitled, 5) << "centred: 24 - round(5) - 14";
    EXPECT_TRUE(askedFor(store, "GradientCheckboxOnN"));
}

TEST(ImageButtons, GradientRadioButtonPressedAndOff)
{
    ScopedFakeImageStore store;
    GradientButton button;
    button.resize(120, 24);
    button.setKind(ButtonKind::Switch);
    button.cell()->setBezelStyle(BezelRounded);
    button.setDown(true);
    renderView(&button);
    // The name is built from the kind, then On or Off for the state, then N or P for pressing,
    // here off and pressed.
    EXPECT_TRUE(askedFor(store, "GradientRadiobuttonOffP"));
    KRBlackButton black;
    black.resize(120, 24);
    black.setKind(ButtonKind::Switch);
    black.setState(1);
    renderView(&black);
    // The black button's check box uses the prefix KR, not the KRBlackButton prefix of its bezel
    // pieces.
    EXPECT_TRUE(askedFor(store, "KRCheckboxOnN"));
}

TEST(ImageButtons, ImageOnlyButtonRaisesItsImageAndShowsTheAlternateWhilePressed)
{
    ScopedFakeImageStore store;
    // The bezel pieces are invisible here, so red and blue can only come from the button's own
    // images.
    store->setDefault(QSize(1, 1), Qt::transparent);
    QImage red(10, 10, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    QImage blue = red;
    // QImage shares its pixels until one copy is written to; fill detaches blue first, so red
    // stays red.
    blue.fill(Qt::blue);
    GradientButton button;
    button.resize(40, 30);
    button.setCellImage(red, CellImagePosition::ImageOnly);
    button.cell()->setAlternateImage(blue);
    // Centring puts a 10-point image in 30 points at row 10; raised by one it covers rows 9 to 18.
    EXPECT_EQ(rowsOf(renderView(&button), Qt::red), std::make_pair(9, 18)) << "10 less one";
    button.setDown(true);
    const QImage pressed = renderView(&button);
    EXPECT_EQ(rowsOf(pressed, Qt::blue), std::make_pair(9, 18));
    // rowsOf gives -1 as the first row when the colour is absent: the alternate replaces the image
    // and is not drawn over it.
    EXPECT_EQ(rowsOf(pressed, Qt::red).first, -1);
}

TEST(EtchedText, InterfaceTextHasAWhiteShadowOnePointBelow)
{
    for (BuildOrigin origin : {BuildOrigin::Code, BuildOrigin::Interface}) {
        EtchedText text(nullptr, origin);
        text.resize(60, 24);
        text.setStringValue(kBlock);
        const QImage image = renderView(&text);
        const auto [top, bottom] = rowsOf(image, blackColor());
        // Stops here when no black row was found, because the rows below the text are worked out
        // from bottom.
        ASSERT_GT(bottom, 0);
        // The row under the text's last full row: the text's soft lower edge
        // alone, or over the white shadow.
        const QColor below = image.pixelColor(8, bottom + 1);
        if (origin == BuildOrigin::Interface) {
            EXPECT_EQ(below.alpha(), 255);
            EXPECT_GT(below.lightnessF(), 0.5);
        } else {
            EXPECT_LT(below.alpha(), 128);
            EXPECT_LT(below.lightnessF(), 0.1);
        }
        // Three rows below the text is clear for both origins, which limits how far the shadow may
        // reach down.
        EXPECT_EQ(image.pixelColor(8, bottom + 3).alpha(), 0);
    }
}

TEST(GradientSlider, KnobImagesAndRectangles)
{
    ScopedFakeImageStore store;
    store->setImage("GradientSliderKnobRound", QSize(11, 11), Qt::red);
    store->setImage("GradientSliderKnob", QSize(11, 11), Qt::blue);
    // The other slider pieces are transparent, so the red or blue rows are the knob's alone.
    store->setDefault(QSize(3, 6), Qt::transparent);
    GradientSliderCell cell;
    SliderCell base;
    for (SliderCell *c : {static_cast<SliderCell *>(&cell), &base})
        c->setFrame(QRectF(0, 0, 100, 24));
    // The knob rectangle is worked out from the cell's frame, so both cells get the same frame
    // first. Without tick marks the two then agree.
    EXPECT_EQ(cell.knobRectFlipped(true), base.knobRectFlipped(true));
    QRectF k = cell.knobRectFlipped(true);
    QImage image = drawInto(
        QSize(100, 24), [&](QPainter &p) { cell.drawWithFrame(p, QRectF(0, 0, 100, 24), true); });
    EXPECT_TRUE(askedFor(store, "GradientSliderKnobRound"));
    // Lower edge at K.y + K.h - (K.h - 11) / 2, less 2.
    const int roundTop = int(std::ceil(k.y() + k.height() - (k.height() - 11) / 2 - 2 - 11 - 0.01));
    EXPECT_EQ(rowsOf(image, Qt::red).first, roundTop);

    cell.setNumberOfTickMarks(5);
    base.setNumberOfTickMarks(5);
    const QRectF ticked = cell.knobRectFlipped(true);
    const QRectF plain = base.knobRectFlipped(true);
    // With tick marks the rectangle starts 2 points lower and is 2 points taller. The image is
    // centred in that changed rectangle, so the formula below has no extra shift of 2.
    EXPECT_EQ(ticked, QRectF(plain.x(), plain.y() + 2, plain.width(), plain.height() + 2));
    image = drawInto(QSize(100, 24),
                     [&](QPainter &p) { cell.drawWithFrame(p, QRectF(0, 0, 100, 24), true); });
    EXPECT_TRUE(askedFor(store, "GradientSliderKnob"));
    const int tickedTop
        = int(std::ceil(ticked.y() + ticked.height() - (ticked.height() - 11) / 2 - 11 - 0.01));
    EXPECT_EQ(rowsOf(image, Qt::blue).first, tickedTop);
}

TEST(PopUpButtons, DisabledGradientPopUpUsesDImagesAndCentresItsTitle)
{
    ScopedFakeImageStore store;
    store->setDefault(QSize(8, 16), Qt::white);
    GradientPopUpButton button;
    button.addItem(QStringLiteral("Fast"));
    button.resize(120, 30);
    button.setEnabled(false);
    renderView(&button);
    for (const char *name : {"GradientButtonLeftD", "GradientButtonFillD", "GradientButtonPopUpD"})
        EXPECT_TRUE(askedFor(store, name)) << name;
    auto *cell = static_cast<GradientPopUpButtonCell *>(button.cell());
    // The cell's frame is read after rendering: 3 points in from each side of 120 leaves 114, and
    // the 16-point height is centred at (30 - 16) / 2 = 7.
    EXPECT_EQ(cell->frame(), QRectF(3, 7, 114, 16));
    // The title's rectangle is centred on the full 30-point height.
    EXPECT_DOUBLE_EQ(cell->titleRectForBounds(QRectF(0, 0, 120, 30)).center().y(), 15.0);
}

TEST(PopUpButtons, BlackPopUpDrawsItsPlainTitleInWhite)
{
    ScopedFakeImageStore store;
    store->setDefault(QSize(1, 1), Qt::transparent);
    BlackGradientPopUpButton button;
    button.addItem(kBlock);
    button.resize(120, 30);
    // The button has only a plain title at this point, so the white found below cannot come from
    // an attributed one.
    ASSERT_EQ(button.cell()->attributedTitle().length(), 0);
    const QImage image = renderView(&button);
    EXPECT_TRUE(colorNear(strongestPixel(image), whiteColor()));
    EXPECT_TRUE(askedFor(store, "BlackGradientButtonPopUpN"));
}

TEST(PopUpButtons, ToolbarArrowsSitEightPointsFromTheRightEdge)
{
    ScopedFakeImageStore store;
    store->setImage("PopupArrows", QSize(7, 11), Qt::red);
    ToolbarPopUpButton button;
    button.resize(100, 30);
    const QImage image = renderView(&button);
    // The 7-point image covers columns 85 to 91 and ends at x = 92, which leaves 100 - 92 = 8
    // points.
    EXPECT_TRUE(colorNear(pixelAt(image, {85.5, 15}, false), Qt::red));
    EXPECT_TRUE(colorNear(pixelAt(image, {91.5, 15}, false), Qt::red));
    EXPECT_FALSE(colorNear(pixelAt(image, {92.5, 15}, false), Qt::red));
    EXPECT_FALSE(colorNear(pixelAt(image, {84.5, 15}, false), Qt::red));
    // Centring 11 points in 30 gives 9.5, which lands on row 10, so the arrows fill rows 10 to 20.
    EXPECT_EQ(rowsOf(image, Qt::red), std::make_pair(10, 20)) << "vertically centred";
}

TEST(ToolbarViewItem, TargetDecidesWhetherItsViewIsEnabled)
{
    // Answers with whatever the test has set and counts the calls, so the test can see both the
    // result and how often it was asked.
    struct Target : ToolbarViewItemValidation
    {
        bool answer = false;
        int asked = 0;
        bool validateToolbarViewItem(KRToolbarViewItem *) override
        {
            ++asked;
            return answer;
        }
    } target;
    QWidget view;
    KRToolbarViewItem item(&view);
    item.setTarget(&target);
    item.validate();
    // One answer is applied to the item and to the view it holds, so the two agree after
    // validate().
    EXPECT_FALSE(view.isEnabled());
    EXPECT_FALSE(item.isEnabled());
    target.answer = true;
    item.validate();
    EXPECT_TRUE(view.isEnabled());
    // One question for each validate(): the first answer is not kept for the second call, and
    // reading isEnabled() does not ask again.
    EXPECT_EQ(target.asked, 2);
}
