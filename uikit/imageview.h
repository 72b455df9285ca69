#pragma once

// A view that shows one image centred, with no frame: at its own size (no
// scaling, for fade covers and blur overlays), or scaled down to fit the
// view when it is larger, keeping its proportions (icons). Main thread.

#include <QImage>
#include <QWidget>

namespace kr::ui {

class ImageView : public QWidget
{
public:
    explicit ImageView(QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    void setImage(const QImage &image);

    // Scale a larger image down to the view's size (proportionally).
    void setScalesDown(bool scalesDown);
    bool scalesDown() const { return m_scalesDown; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    bool m_scalesDown = false;
};

} // namespace kr::ui
