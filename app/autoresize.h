#pragma once

// Resizing rules for views placed by frame: when a parent changes size, each
// child marked here moves and stretches by the rule of its flexible parts
// (the change is shared equally among them), as views designed with frames
// expect. Frames are y-up; "bottom" is the margin below the view. Main
// thread.

#include <QFlags>
#include <QRectF>
#include <QSize>

class QWidget;

namespace kr::app {

enum class Resize : unsigned {
    None = 0,
    LeftMargin = 0x1,   // flexible margin left of the view
    Width = 0x2,        // flexible width
    RightMargin = 0x4,  // flexible margin right of the view
    BottomMargin = 0x8, // flexible margin below the view (stays at the top)
    Height = 0x10,      // flexible height
    TopMargin = 0x20,   // flexible margin above the view (stays at the bottom)
};
Q_DECLARE_FLAGS(ResizeMask, Resize)
Q_DECLARE_OPERATORS_FOR_FLAGS(ResizeMask)

// The size `parent`'s children are laid out for: its current size, or, in
// a hidden window whose resizes are still to be announced, the size it last
// announced (frames placed in it now follow the announcement when it comes).
QSize laidOutSize(const QWidget *parent);

// Sets the rule of `view` (inside its current or any later parent).
void setResizeMask(QWidget *view, ResizeMask mask);
ResizeMask resizeMask(const QWidget *view);

enum class Place { Above, Below };
// Puts `view` into `parent` (keeping its frame), above or below `sibling`
// (none: on top or at the bottom), shows it and follows the parent's
// resizes by the view's rule.
void addSubview(QWidget *parent,
                QWidget *view,
                QWidget *sibling = nullptr,
                Place place = Place::Above);
// The frame of a view in its parent; a view out of any window keeps the
// frame it was given (or had when taken out) until it goes in again.
QRectF viewFrame(const QWidget *view);
void setViewFrame(QWidget *view, const QRectF &frame);
// Takes `view` out of its parent (it stays alive, hidden, without parent).
void removeFromSuperview(QWidget *view);

} // namespace kr::app
