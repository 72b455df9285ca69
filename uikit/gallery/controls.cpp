// The gallery's controls: each control of the kit in each of its states.

#include "gallery.h"
#include "uikit/calloutwindow.h"
#include "uikit/colorview.h"
#include "uikit/helpbutton.h"
#include "uikit/hudcontrols.h"
#include "uikit/hudpanels.h"
#include "uikit/imagebuttons.h"
#include "uikit/legendview.h"
#include "uikit/onoffbutton.h"
#include "uikit/popupbuttons.h"
#include "uikit/progressspinner.h"
#include "uikit/revealbutton.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/stopbutton.h"
#include "uikit/warningimageview.h"

#include <QPainter>
#include <QStandardItemModel>

using namespace kr::ui;
using kr::ui::gallery::save;

namespace {

// A backdrop holding one control per state side by side.
class Row
{
public:
    // cellWidth and height include a margin of 8 on every side, so a control ends up 16 smaller
    // than its cell both ways.
    Row(const QColor &background, int cellWidth, int height)
        : m_back(background)
        , m_width(cellWidth)
        , m_height(height)
    {}

    // Makes a T in the next free cell. T's constructor must take the parent first and then `args`.
    // The backdrop is the parent and deletes the control, so the returned pointer is good as long
    // as the Row lives.
    template<class T, class... Args>
    T *add(Args &&...args)
    {
        auto *control = new T(&m_back, std::forward<Args>(args)...);
        // In a row of 110 by 38 cells the third control lands at x = 2 * 110 + 8 = 228 and is 94
        // by 22.
        control->setGeometry(m_count * m_width + 8, 8, m_width - 16, m_height - 16);
        ++m_count;
        // The backdrop grows with every control and has no size from the Row before the first, so
        // save belongs after the last add.
        m_back.resize(m_count * m_width, m_height);
        return control;
    }
    void save(const QString &name) { gallery::save(&m_back, name); }

private:
    ColorView m_back;
    int m_width;
    int m_height;
    // Number of cells filled so far, and thereby the index of the next one.
    int m_count = 0;
};

// These stand ahead of `section` at the end of the file, so they are initialised before it.
const QColor kDark = calibratedWhite(0.15);
const QColor kLight = calibratedWhite(0.93);

QImage glyph(const QColor &color)
{
    QImage image(14, 14, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; clearing them lets the button's own background show
    // around the ring.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2));
    // The pen of 2 reaches one pixel to either side of the outline, so the ring covers 1 to 13 and
    // stays inside the 14-pixel image.
    painter.drawEllipse(QRectF(2, 2, 10, 10));
    painter.drawLine(QPointF(7, 4), QPointF(7, 10));
    return image;
}

// Adds three cells with the same title: released, pressed, disabled. Button must have a
// constructor taking a parent and a BuildOrigin.
template<class Button>
void buttonStates(Row &row, const QString &title, BuildOrigin origin = BuildOrigin::Interface)
{
    for (int state = 0; state < 3; ++state) {
        auto *button = row.add<Button>(origin);
        button->setTitle(title);
        button->setEnabled(state != 2);
        // Sets the pressed look directly, so no mouse event is needed; only the middle cell gets
        // it.
        button->setDown(state == 1);
    }
}

// Adds six cells: released, pressed and disabled for off, then the same three for on. With cells
// 90 wide the row comes to 540.
template<class Button>
void switchStates(Row &row, int bezelStyle)
{
    for (int value : {0, 1}) {
        for (int state = 0; state < 3; ++state) {
            auto *button = row.add<Button>(BuildOrigin::Interface);
            button->setKind(ButtonKind::Switch);
            // The caller's bezel style is the one thing that separates the check box row from the
            // radio button row of the same class.
            button->cell()->setBezelStyle(bezelStyle);
            button->setState(value);
            button->setTitle(value ? QStringLiteral("On") : QStringLiteral("Off"));
            button->setEnabled(state != 2);
            button->setDown(state == 1);
        }
    }
}

// The blocks are independent: the widgets of each live on the stack, or under an owner that does,
// and are gone before the next block starts. A new control can therefore be added as a block of
// its own without touching the others.
void writeControls()
{
    // HUD panel with a title, a box, a HUD button, check box, slider, field.
    {
        // The window is a local object, while its content view is made with new and handed over
        // through setContentView; the controls below take that content view as their parent, not
        // the window.
        QMHUDWindow window(QRectF(0, 0, 320, 210), TitledWindowMask | ClosableWindowMask);
        auto *content = new QMHUDContentView;
        window.setContentView(content);
        window.setTitle(QStringLiteral("Drive Information"));
        auto *button = new QMHUDButton(content);
        button->setTitle(QStringLiteral("Verify"));
        button->setGeometry(20, 40, 90, 22);
        auto *pressed = new QMHUDButton(content);
        pressed->setTitle(QStringLiteral("Pressed"));
        pressed->setGeometry(120, 40, 90, 22);
        pressed->setDown(true);
        auto *disabled = new QMHUDButton(content);
        disabled->setTitle(QStringLiteral("Disabled"));
        disabled->setGeometry(220, 40, 90, 22);
        disabled->setEnabled(false);
        int x = 20;
        // On, off and mixed, in that order. The boxes start at 20, 115 and 210, and the last ends
        // at 300, level with the right end of the slider below.
        for (int state : {1, 0, -1}) {
            auto *box = new QMHUDButton(content);
            box->setKind(ButtonKind::Switch);
            box->setState(state);
            box->setTitle(state == 1 ? "On" : state == 0 ? "Off" : "Mixed");
            box->setGeometry(x, 75, 90, 20);
            x += 95;
        }
        auto *slider = new QMHUDSlider(content);
        slider->setGeometry(20, 105, 280, 24);
        slider->setValue(40);
        auto *separator = new QMHUDBox(content);
        separator->setGeometry(20, 135, 280, 4);
        auto *field = new QMHUDTextField(content);
        field->setStringValue(QStringLiteral("1.2 TB free of 2 TB"));
        field->setGeometry(20, 145, 280, 20);
        auto *sign = new QMHUDWarningImageView(content);
        sign->setGeometry(20, 170, 32, 32);
        save(&window, "hud-panel");
    }
    // HUD tables: normal and no-highlight, a row selected.
    for (bool highlight : {true, false}) {
        // Declared before the table so that it is destroyed after it: a Qt view refers to its
        // model and does not own it.
        QStandardItemModel model(4, 2);
        model.setHorizontalHeaderLabels({"Name", "Size"});
        for (int r = 0; r < 4; ++r) {
            model.setItem(r, 0, new QStandardItem(QString("Volume %1").arg(r + 1)));
            // The sizes run 120, 240, 360 and 480 GB. The model takes ownership of the items.
            model.setItem(r, 1, new QStandardItem(QString("%1 GB").arg((r + 1) * 120)));
        }
        // Both branches meet in a QMHUDTableView pointer; deleting through it is fine for the
        // other class because QObject's destructor is virtual.
        std::unique_ptr<QMHUDTableView> table(highlight ? new QMHUDTableView
                                                        : new QMHUDTableViewNoHighlite);
        table->setModel(&model);
        table->verticalHeader()->setDefaultSectionSize(20);
        table->resize(260, 140);
        table->setColumnWidth(0, 150);
        table->show();
        // The second row, Volume 2, is selected in both variants, so the two pictures differ only
        // in how the class draws the selection.
        table->selectRow(1);
        save(table.get(), highlight ? "hud-table" : "hud-table-nohighlight");
    }
    for (bool border : {false, true}) {
        ColorView back(kDark);
        back.resize(120, 80);
        auto *scroll = new QMHUDScrollView(&back);
        scroll->setFrameShape(border ? QFrame::Box : QFrame::NoFrame);
        // Leaves 10 of the dark backdrop on all sides of the 120 by 80 view, so the presence or
        // absence of the border can be seen against it.
        scroll->setGeometry(10, 10, 100, 60);
        save(&back, border ? "hud-scrollview-border" : "hud-scrollview-noborder");
    }
    // KRAlertView with its images.
    {
        // The size is asked of the class and not written here, so the picture follows the
        // background image if that changes.
        const QSize size = KRAlertView::backgroundImageSize();
        KRAlertView view(QRectF(QPointF(0, 0), QSizeF(size)));
        save(&view, "alert-view");
    }
    // Stop buttons: HUD close button, plain cell, each pressed and not.
    {
        // Four cells, each button 24 by 20: two with the colours set below, then two left with the
        // cell's own.
        Row row(kLight, 40, 36);
        for (bool pressed : {false, true}) {
            auto *close = row.add<QMStopButton>();
            close->stopCell()->setFillColor(calibratedWhite(0.828));
            // Darker than the normal fill, 0.628 against 0.828, so the pressed button of the pair
            // stands out.
            close->stopCell()->setHighlightedFillColor(calibratedWhite(0.628));
            close->stopCell()->setStrokeColor(calibratedWhite(0.23));
            close->setDown(pressed);
        }
        for (bool pressed : {false, true})
            row.add<QMStopButton>()->setDown(pressed);
        row.save("stop-buttons");
    }
    // Reveal buttons: released and pressed, square and wide.
    {
        // Each button gets 44 by 20, the cell less its margins.
        Row row(kLight, 60, 36);
        for (bool pressed : {false, true})
            row.add<QMRevealButton>()->setDown(pressed);
        row.save("reveal-buttons");
    }
    // Help buttons: released, pressed and disabled, at their own size.
    {
        // 37 less the two margins of 8 leaves 21 by 21 for the button.
        Row row(kLight, 37, 37);
        row.add<QMHelpButton>();
        row.add<QMHelpButton>()->setDown(true);
        row.add<QMHelpButton>()->setEnabled(false);
        row.save("help-buttons");
    }
    // Image buttons: normal, pressed, disabled; their switches.
    {
        Row hud(kDark, 110, 38);
        buttonStates<HUDButton>(hud, QStringLiteral("Cancel"));
        hud.save("hud-buttons");
        Row black(kLight, 110, 38);
        buttonStates<KRBlackButton>(black, QStringLiteral("Start"));
        black.save("black-buttons");
        Row gradient(kLight, 110, 38);
        buttonStates<GradientButton>(gradient, QStringLiteral("Options"));
        gradient.save("gradient-buttons");
        Row image(kLight, 70, 38);
        // Written out because buttonStates sets a title, and these buttons carry images; the
        // meaning of the three states is the same.
        for (int state = 0; state < 3; ++state) {
            auto *button = image.add<GradientButton>(BuildOrigin::Interface);
            button->setCellImage(glyph(calibratedWhite(0.2)));
            // The same glyph in blue, so it can be told from the grey one wherever the cell picks
            // the alternate image.
            button->cell()->setAlternateImage(glyph(calibratedRgb(0.1, 0.3, 0.8)));
            button->setEnabled(state != 2);
            button->setDown(state == 1);
        }
        image.save("gradient-image-buttons");
        Row blackSwitches(kDark, 90, 30);
        switchStates<KRBlackButton>(blackSwitches, BezelRegularSquare);
        blackSwitches.save("black-checkboxes");
        Row checkboxes(kLight, 90, 30);
        switchStates<GradientButton>(checkboxes, BezelRegularSquare);
        checkboxes.save("gradient-checkboxes");
        Row radios(kLight, 90, 30);
        // Same class and states as the check boxes above; the rounded bezel replaces the regular
        // square one.
        switchStates<GradientButton>(radios, BezelRounded);
        radios.save("gradient-radiobuttons");
    }
    // Etched text, made in code and from an interface.
    {
        Row row(calibratedWhite(0.75), 180, 36);
        // Text and colour are the same in both cells, so a visible difference comes from the
        // origin passed to the constructor.
        for (BuildOrigin origin : {BuildOrigin::Code, BuildOrigin::Interface}) {
            auto *text = row.add<EtchedText>(origin);
            text->setStringValue(QStringLiteral("Etched label"));
            text->setTextColor(calibratedWhite(0.3));
        }
        row.save("etched-text");
    }
    // Sliders: gradient round and ticked knobs, disabled.
    {
        Row row(kLight, 160, 40);
        auto *round = row.add<GradientSlider>();
        round->setValue(30);
        auto *ticked = row.add<GradientSlider>();
        ticked->setNumberOfTickMarks(5);
        ticked->setValue(75);
        auto *disabled = row.add<GradientSlider>();
        // Disabling a widget blocks the user's input and not calls from code, so the value can
        // still be set afterwards.
        disabled->setEnabled(false);
        disabled->setValue(50);
        row.save("gradient-sliders");
    }
    // Pop-up buttons: normal, pressed (menu open), disabled.
    {
        Row gradient(kLight, 150, 40);
        Row black(kLight, 150, 40);
        Row toolbar(kLight, 150, 40);
        // One pass adds one pop-up to each of the three rows, so the rows stay in step and each
        // ends with three cells.
        for (int state = 0; state < 3; ++state) {
            // The list's type is spelled out because the three buttons have different classes; it
            // converts them to the common base pointer the loop works with.
            for (CellPopUpButton *popUp :
                 std::initializer_list<CellPopUpButton *>{gradient.add<GradientPopUpButton>(),
                                                          black.add<BlackGradientPopUpButton>(),
                                                          toolbar.add<ToolbarPopUpButton>()}) {
                // Added before showPopup, so the opened menu has an entry.
                popUp->addItem(QStringLiteral("Quick scan"));
                popUp->setEnabled(state != 2);
                popUp->cell()->setHighlighted(state == 1);
                // The pressed cell gets both the highlight and an open menu, the two things a real
                // press would bring together.
                if (state == 1)
                    popUp->showPopup();
            }
        }
        gradient.save("gradient-popups");
        black.save("black-popups");
        toolbar.save("toolbar-popups");
    }
    // On/off switch: off, on, dragged, disabled off and on.
    {
        Row row(kLight, 100, 36);
        row.add<QMOnOffButton>();
        row.add<QMOnOffButton>()->setOn(true);
        auto *half = row.add<QMOnOffButton>();
        // Puts the tab at a position between the ends directly, without simulating a drag.
        half->setTabX(18);
        row.add<QMOnOffButton>()->setEnabled(false);
        auto *disabledOn = row.add<QMOnOffButton>();
        disabledOn->setOn(true);
        disabledOn->setEnabled(false);
        row.save("onoff-switches");
    }
    // Warning signs, light and HUD, square and wide.
    {
        // Separate rows because the two signs need different backdrops; each row holds a single
        // sign of 64 by 40.
        Row light(kLight, 80, 56);
        light.add<QMWarningImageView>();
        Row dark(kDark, 80, 56);
        dark.add<QMHUDWarningImageView>();
        light.save("warning-sign");
        dark.save("warning-sign-hud");
        // Saved by itself without a backdrop, at the same height of 40 as the signs in the rows,
        // so only the width differs.
        QMWarningImageView wide;
        wide.resize(120, 40);
        save(&wide, "warning-sign-wide");
    }
    // Callout window with a button (released and pressed) and a label.
    {
        QMCALWindow window(QRectF(0, 0, 260, 110), TitledWindowMask | ResizableWindowMask);
        auto *bubble = new QMCALWindowView;
        window.setContentView(bubble);
        auto *label = new QMCALLabelTextField(bubble);
        label->setStringValue(QStringLiteral("Select a volume first"));
        label->setGeometry(30, 15, 220, 20);
        auto *button = new QMCALButton(bubble);
        button->setTitle(QStringLiteral("OK"));
        button->setGeometry(30, 70, 70, 20);
        auto *pressed = new QMCALButton(bubble);
        pressed->setTitle(QStringLiteral("Later"));
        // The first button ends at 100, which leaves a gap of 10 between the two.
        pressed->setGeometry(110, 70, 70, 20);
        pressed->setDown(true);
        save(&window, "callout");
    }
    // Segmented controls: labels, grey image segments selected and pressed.
    {
        Row row(kLight, 200, 40);
        auto *labels = row.add<QMSegmentedControl>();
        // The count comes first, since labels and images are then assigned to segments by index.
        labels->setSegmentCount(3);
        for (int i = 0; i < 3; ++i)
            labels->setLabel(QStringList{"Drives", "Volumes", "Files"}[i], i);
        labels->setSelectedSegment(1);
        auto *images = row.add<QMITSegmentedControl>();
        images->setSegmentCount(4);
        for (int i = 0; i < 4; ++i)
            images->setImage(glyph(calibratedWhite(0.2)), i);
        images->setSelectedSegment(0);
        // Pressed is shown on the third segment and selected on the first, so the second and
        // fourth remain as plain ones to compare with.
        images->segmentButton(2)->setDown(true);
        row.save("segmented-controls");
    }
    // Legend with four swatches, one never given a colour.
    {
        KRLegendView legend;
        legend.resize(200, 34);
        const QColor colours[] = {calibratedRgb(0.9, 0.9, 0.9),
                                  calibratedRgb(0.2, 0.5, 0.9),
                                  calibratedRgb(0.05, 0.7, 0.3)};
        for (int i = 0; i < 4; ++i) {
            auto *swatch = new KRLegendColorView(&legend);
            // Swatches start at 10, 58, 106 and 154, the last ending at 170 of 200. Vertically 9 +
            // 16 + 9 fills the height of 34, which centres them.
            swatch->setGeometry(10 + i * 48, 9, 16, 16);
            // `colours` has three entries, so the test also keeps the index in range; the fourth
            // swatch shows what the class draws by default.
            if (i < 3)
                swatch->setColor(colours[i]);
        }
        save(&legend, "legend");
    }
    // Spinner: stopped, a few ticks on, translucent colour, wide.
    {
        Row row(kLight, 60, 60);
        row.add<QMProgressSpinner>();
        auto *turned = row.add<QMProgressSpinner>();
        // Advanced by direct calls and not by a running animation, so the picture does not depend
        // on timing.
        for (int i = 0; i < 3; ++i)
            turned->progressAngle();
        auto *blue = row.add<QMProgressSpinner>();
        // The last argument is the alpha, 0.3, so the light backdrop shows through the colour.
        blue->setColor(calibratedRgb(0.1, 0.3, 0.9, 0.3));
        auto *hidden = row.add<QMProgressSpinner>();
        // This spinner is never started, so its cell records how a stopped one looks with the
        // setting off.
        hidden->setDisplayedWhenStopped(false);
        row.save("spinners");
        QMProgressSpinner wide;
        wide.resize(120, 40);
        save(&wide, "spinner-wide");
    }
}

// Nothing else in the file calls writeControls: this object hands it to the gallery while static
// objects are being initialised, so removing the line would drop all the pictures above.
const gallery::Section section(writeControls);

} // namespace
