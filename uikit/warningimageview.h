#pragma once

// A scalable warning sign: a triangle with an exclamation mark, as large as
// the view's shorter side and centred along the longer one. The light
// variant is yellow; the HUD variant only changes the four colours.
// Unflipped; no state.

#include "uikit/kitview.h"
#include "uikit/style.h"

namespace kr::ui {

class QMWarningImageView : public KitView
{
public:
    explicit QMWarningImageView(QWidget *parent = nullptr);

    virtual QColor gradientTopColor() const;
    virtual QColor gradientBottomColor() const;
    virtual QColor borderColor() const;
    virtual QColor exclamationColor() const;
    virtual float exclamationFontSize() const { return 11.0f; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
};

class QMHUDWarningImageView : public QMWarningImageView
{
public:
    using QMWarningImageView::QMWarningImageView;

    QColor gradientTopColor() const override { return calibratedWhite(0.1); }
    QColor gradientBottomColor() const override { return calibratedWhite(0.15); }
    QColor borderColor() const override { return calibratedWhite(0.9); }
    QColor exclamationColor() const override { return calibratedWhite(0.9); }
};

} // namespace kr::ui
