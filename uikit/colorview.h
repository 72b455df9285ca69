#pragma once

// Plain background views: a view filled with one colour, and the three parts
// of the main window's status bar (a middle part between a left and a right
// part, each a vertical gradient with a soft shade along its top edge; the
// side parts draw a light and a dark separator line where they meet the
// middle). Unflipped views; main thread.

#include "uikit/kitview.h"
#include "uikit/style.h"

#include <QImage>

#include <optional>

namespace kr::ui {

class ColorView : public KitView
{
public:
    // White 0.9 when no colour is given.
    explicit ColorView(QWidget *parent = nullptr);
    ColorView(const QColor &color, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    // Replaces the colour and redisplays.
    void setColor(const QColor &color);

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    QColor m_color;
};

class QMStatusBarView : public KitView
{
public:
    // `hideShadow` comes from the view's interface description only.
    explicit QMStatusBarView(QWidget *parent = nullptr, bool hideShadow = false);

    QColor backgroundColor() const { return m_bgColor; }
    // Replaces the colour, rebuilding the gradient when the colour differs,
    // and redisplays in every case.
    void setBackgroundColor(const QColor &color);
    bool hideShadow() const { return m_hideShadow; }
    const Shadow &shadow() const { return m_shadow; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    // Drawn over the gradient, under the top shade; nothing in the base.
    virtual void drawContent(QPainter &painter) {}

private:
    Shadow m_shadow;
    QColor m_bgColor;
    bool m_hideShadow = false;
    std::optional<Gradient> m_grad;
    // The shadow along the top edge, blurred once for the view's size.
    QImage m_shadowImage;
};

class QMStatusBarMidView : public QMStatusBarView
{
public:
    explicit QMStatusBarMidView(QWidget *parent = nullptr, bool hideShadow = false);
};

class QMStatusBarSideView : public QMStatusBarView
{
public:
    explicit QMStatusBarSideView(QWidget *parent = nullptr, bool hideShadow = false);

    const QColor &line1Color() const { return m_line1Color; } // the dark line
    const QColor &line2Color() const { return m_line2Color; } // the light line

private:
    QColor m_line1Color;
    QColor m_line2Color;
};

// Its separator lines on its right edge: light inside, dark outermost.
class QMStatusBarLeftSideView : public QMStatusBarSideView
{
public:
    using QMStatusBarSideView::QMStatusBarSideView;

protected:
    void drawContent(QPainter &painter) override;
};

// Its separator lines on its left edge: dark outermost, light inside.
class QMStatusBarRightSideView : public QMStatusBarSideView
{
public:
    using QMStatusBarSideView::QMStatusBarSideView;

protected:
    void drawContent(QPainter &painter) override;
};

} // namespace kr::ui
