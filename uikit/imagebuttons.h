#pragma once

// Buttons whose bezel is assembled from three images (left cap, stretched
// fill, right cap) chosen by the button's state, and a text field with an
// etched shadow. The HUD button is the dark HUD button, the black button has
// white titles, the gradient button is light; the black and gradient buttons
// draw their own check boxes (and the gradient button radio buttons) from
// images. Images come from the image store by name. Main thread.

#include "uikit/buttoncell.h"
#include "uikit/textfieldcell.h"

#include <optional>

namespace kr::ui {

// The state suffix of an image name: "D" disabled, else "P" pressed, else
// "N" (`withDisabled` false: no "D").
QString imageStateSuffix(bool enabled, bool highlighted, bool withDisabled = true);

// What the three image-bezel cells share: the content pass over the bezel
// and the image raised by one point.
class ImageBezelButtonCell : public ButtonCell
{
public:
    void drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void
    drawImageWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;

protected:
    virtual void drawImageBezel(QPainter &painter, const QRectF &frame, const CellContext &view)
        = 0;
    // The image or title over a push button's bezel.
    virtual void drawContent(QPainter &painter, const QRectF &frame, const CellContext &view);
    // The white content shadow: offset (0, -1), blur 0.9.
    static Shadow contentShadow();
};

class HUDButtonCell : public ImageBezelButtonCell
{
public:
    std::unique_ptr<ButtonCell> clone() const override;

protected:
    void drawImageBezel(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void drawContent(QPainter &painter, const QRectF &frame, const CellContext &view) override;
};

// The black and gradient cells: bezel inset by half a cap on each side, and
// switch images by name.
class ImageSwitchButtonCell : public ImageBezelButtonCell
{
public:
    void drawImage(QPainter &painter,
                   const QImage &image,
                   const QRectF &frame,
                   const CellContext &view) override;

protected:
    virtual QString bezelPrefix() const = 0;
    virtual QImage bezelImage(const QString &name) const;
    virtual QString switchImageName() const = 0;
    virtual double
    switchImageBottom(const QRectF &frame, double height, const CellContext &view) const = 0;
    void drawImageBezel(QPainter &painter, const QRectF &frame, const CellContext &view) override;
};

class KRBlackButtonCell : public ImageSwitchButtonCell
{
public:
    std::unique_ptr<ButtonCell> clone() const override;
    // Every title is white, with the other attributes of its first character.
    void setTitle(const QString &title) override;
    void setAttributedTitle(const AttributedString &title) override;
    // A disabled button's white title is drawn at 45 % opacity, so that it
    // reads as unavailable on its grey bezel.
    QRectF drawTitle(QPainter &painter,
                     const AttributedString &title,
                     const QRectF &frame,
                     const CellContext &view) override;

protected:
    QString bezelPrefix() const override { return QStringLiteral("KRBlackButton"); }
    QImage bezelImage(const QString &name) const override;
    QString switchImageName() const override;
    double
    switchImageBottom(const QRectF &frame, double height, const CellContext &view) const override;
};

class GradientButtonCell : public ImageSwitchButtonCell
{
public:
    std::unique_ptr<ButtonCell> clone() const override;
    QRectF drawTitle(QPainter &painter,
                     const AttributedString &title,
                     const QRectF &frame,
                     const CellContext &view) override;

protected:
    QString bezelPrefix() const override { return QStringLiteral("GradientButton"); }
    QString switchImageName() const override;
    double
    switchImageBottom(const QRectF &frame, double height, const CellContext &view) const override;
};

// Made from an interface, the three buttons take the bold system font of
// 11.5 points (the gradient button only at the regular control size).
class HUDButton : public CellButton
{
    Q_OBJECT

public:
    explicit HUDButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

class KRBlackButton : public CellButton
{
    Q_OBJECT

public:
    explicit KRBlackButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

class GradientButton : public CellButton
{
    Q_OBJECT

public:
    explicit GradientButton(QWidget *parent = nullptr,
                            BuildOrigin origin = BuildOrigin::Code,
                            ControlSize size = ControlSize::Regular);
};

// Text drawn with a shadow one point below it (blur 0.3) in the shadow
// colour; no shadow until a colour is set.
class EtchedTextCell : public TextFieldCell
{
public:
    std::unique_ptr<TextFieldCell> clone() const override;
    std::optional<QColor> shadowColor() const { return m_shadowColor; }
    void setShadowColor(const std::optional<QColor> &color) { m_shadowColor = color; }
    void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;

private:
    std::optional<QColor> m_shadowColor;
};

// Made from an interface, the shadow is white.
class EtchedText : public CellTextField
{
    Q_OBJECT

public:
    explicit EtchedText(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
    void setShadowColor(const std::optional<QColor> &color);
};

} // namespace kr::ui
