#include "app/autoresize.h"

#include "uikit/kitview.h"

#include <QEvent>
#include <QResizeEvent>
#include <QWidget>

#include <cmath>

namespace kr::app {

void watchResizes(QWidget *parent);

namespace {

constexpr const char *kMaskProperty = "kr_resizeMask";
constexpr const char *kFilterProperty = "kr_resizeFilter";
constexpr const char *kPendingFrame = "kr_pendingFrame";
constexpr const char *kLastSize = "kr_lastSize";

// Applies the children's rules when the parent is resized.
class ResizeFilter : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Resize)
            return false;
        auto *parent = static_cast<QWidget *>(watched);
        auto *re = static_cast<QResizeEvent *>(event);
        // Against the size the children were last laid out for: a hidden
        // window gets one resize event for all its changes when it shows.
        const QSize last = parent->property(kLastSize).toSize();
        parent->setProperty(kLastSize, re->size());
        if (!last.isValid())
            return false;
        const double dw = re->size().width() - last.width();
        const double dh = re->size().height() - last.height();
        if (dw == 0 && dh == 0)
            return false;
        for (QObject *o : parent->children()) {
            auto *child = qobject_cast<QWidget *>(o);
            if (!child || child->isWindow())
                continue;
            ResizeMask mask = resizeMask(child);
            if (mask == ResizeMask(Resize::None))
                continue;
            // Frames of the parent's old size (y-up from its old height).
            QRectF f = ui::frameOf(child);
            if (!ui::isFlippedView(parent)) {
                // frameOf already reads the new height; undo it for y.
                f.moveTop(f.top() - dh);
            }
            auto share
                = [](double delta, bool a, bool b, bool c, double *pa, double *pb, double *pc) {
                      int n = int(a) + int(b) + int(c);
                      if (!n)
                          return;
                      double part = delta / n;
                      *pa = a ? part : 0;
                      *pb = b ? part : 0;
                      *pc = c ? part : 0;
                  };
            double l = 0, w = 0, r = 0, bot = 0, h = 0, top = 0;
            share(dw,
                  mask & Resize::LeftMargin,
                  mask & Resize::Width,
                  mask & Resize::RightMargin,
                  &l,
                  &w,
                  &r);
            share(dh,
                  mask & Resize::BottomMargin,
                  mask & Resize::Height,
                  mask & Resize::TopMargin,
                  &bot,
                  &h,
                  &top);
            f.translate(l, bot);
            f.setWidth(f.width() + w);
            f.setHeight(f.height() + h);
            ui::setFrame(child, f);
        }
        return false;
    }
};

} // namespace

QSize laidOutSize(const QWidget *parent)
{
    if (!parent)
        return {};
    const QSize last = parent->property(kLastSize).toSize();
    return last.isValid() ? last : parent->size();
}

void setResizeMask(QWidget *view, ResizeMask mask)
{
    if (!view)
        return;
    view->setProperty(kMaskProperty, unsigned(mask.toInt()));
    watchResizes(view->parentWidget());
}

ResizeMask resizeMask(const QWidget *view)
{
    if (!view)
        return {};
    return ResizeMask::fromInt(int(view->property(kMaskProperty).toUInt()));
}

void watchResizes(QWidget *parent)
{
    if (parent && !parent->property(kFilterProperty).toBool()) {
        parent->installEventFilter(new ResizeFilter(parent));
        parent->setProperty(kFilterProperty, true);
        parent->setProperty(kLastSize, parent->size());
    }
}

void addSubview(QWidget *parent, QWidget *view, QWidget *sibling, Place place)
{
    if (!parent || !view)
        return;
    if (view->parentWidget() != parent) {
        const QRectF frame = viewFrame(view);
        view->setParent(parent);
        ui::setFrame(view, frame);
        view->setProperty(kPendingFrame, QVariant());
    }
    watchResizes(parent);
    if (sibling && sibling->parentWidget() == parent) {
        if (place == Place::Below)
            view->stackUnder(sibling);
        else {
            view->raise();
            // Above `sibling` but below what was above it.
            const auto kids = parent->children();
            bool after = false;
            for (QObject *o : kids) {
                if (o == sibling) {
                    after = true;
                    continue;
                }
                auto *w = qobject_cast<QWidget *>(o);
                if (after && w && w != view)
                    w->raise();
            }
        }
    } else if (place == Place::Above) {
        view->raise();
    } else {
        view->lower();
    }
    view->show();
}

void removeFromSuperview(QWidget *view)
{
    if (!view || !view->parentWidget())
        return;
    const QRectF frame = ui::frameOf(view);
    view->hide();
    view->setParent(nullptr);
    view->setProperty(kPendingFrame, frame);
}

QRectF viewFrame(const QWidget *view)
{
    if (!view)
        return {};
    if (view->parentWidget())
        return ui::frameOf(view);
    QVariant pending = view->property(kPendingFrame);
    if (pending.isValid())
        return pending.toRectF();
    return QRectF(0, 0, view->width(), view->height());
}

void setViewFrame(QWidget *view, const QRectF &frame)
{
    if (!view)
        return;
    if (view->parentWidget()) {
        ui::setFrame(view, frame);
        return;
    }
    view->setProperty(kPendingFrame, frame);
    view->resize(int(std::lround(frame.width())), int(std::lround(frame.height())));
}

} // namespace kr::app
