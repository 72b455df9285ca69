#pragma once

// A view that shows one image at its own size (no scaling), centred, with no
// frame. Used for fade covers and blur overlays. Main thread.

#include <QImage>
#include <QWidget>

namespace kr::ui {

class ImageView : public QWidget
{
public:
    explicit ImageView(QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    void setImage(const QImage &image);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
};

} // namespace kr::ui
