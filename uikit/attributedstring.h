#pragma once

// Text with attributes over ranges of it: font, colour, shadow and
// paragraph style (alignment and line breaking). A run without a given attribute takes the value of
// whatever draws the text (the field's own font and colour).

#include "uikit/style.h"

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace kr::ui {

// How a paragraph too long for its line is broken: wrapped at word
// boundaries over as many lines as it needs, or kept on one line that is
// cut at the edge or shortened with an ellipsis at its head, middle or tail.
enum class LineBreakMode {
    WordWrapping,
    Clipping,
    TruncatingHead,
    TruncatingTail,
    TruncatingMiddle
};

struct ParagraphStyle
{
    Qt::Alignment alignment = Qt::AlignLeading; // the natural alignment
    LineBreakMode lineBreakMode = LineBreakMode::WordWrapping;

    // The platform's default paragraph style.
    static ParagraphStyle defaultParagraphStyle() { return ParagraphStyle{}; }
    bool operator==(const ParagraphStyle &) const = default;
};

struct TextAttributes
{
    std::optional<QFont> font;
    std::optional<QColor> foregroundColor;
    std::optional<Shadow> shadow;
    std::optional<ParagraphStyle> paragraphStyle;

    bool empty() const { return !font && !foregroundColor && !shadow && !paragraphStyle; }
    // Sets every attribute that `other` has.
    void merge(const TextAttributes &other);
    bool operator==(const TextAttributes &) const = default;
};

class AttributedString
{
public:
    struct Run
    {
        int location = 0;
        int length = 0;
        TextAttributes attributes;
        bool operator==(const Run &) const = default;
    };

    AttributedString() = default;
    explicit AttributedString(const QString &string);

    const QString &string() const { return m_string; }
    int length() const { return int(m_string.size()); }
    // Runs of equal attributes covering the whole text, in order; none for
    // an empty text.
    const std::vector<Run> &runs() const { return m_runs; }
    // The attributes at character `index` (none outside the text).
    TextAttributes attributesAt(int index) const;
    // Adds `attributes` over [location, location + length), clipped to the
    // text; an empty range changes nothing.
    void addAttributes(const TextAttributes &attributes, int location, int length);
    void addAttributes(const TextAttributes &attributes) { addAttributes(attributes, 0, length()); }
    // Sets the paragraph alignment over [location, location + length),
    // keeping the rest of each run's paragraph style.
    void setAlignment(Qt::Alignment alignment, int location, int length);
    void setAlignment(Qt::Alignment alignment) { setAlignment(alignment, 0, length()); }
    // The characters of [location, location + length) (clipped to the
    // text) with their attributes.
    AttributedString attributedSubstring(int location, int length) const;

    bool operator==(const AttributedString &) const = default;

private:
    void coalesce();

    QString m_string;
    std::vector<Run> m_runs;
};

// Draws `text` in `rect` (painter coordinates, kept upright) on one line,
// vertically centred, with each run's attributes over `font` and `color`.
void drawAttributedString(QPainter &painter,
                          const QRectF &rect,
                          const AttributedString &text,
                          const QFont &font,
                          const QColor &color);

// One line of a text laid out in a block: its characters and its place in
// the block (x from the block's left edge, y from its top).
struct LaidOutLine
{
    AttributedString text;
    QRectF rect;
};

// Lays `text` out in a block `width` wide, paragraph by paragraph (a line
// feed ends a paragraph): each paragraph aligned by its paragraph style
// (`alignment` where it has none) and broken by its line-break mode, lines
// inset by the line-fragment padding on both sides. Only the lines that fit
// in `height` are answered (the first one always); with
// `truncatesLastVisibleLine` the last of them ends in an ellipsis when text
// follows it.
std::vector<LaidOutLine> layOutAttributedString(const AttributedString &text,
                                                const QFont &font,
                                                double width,
                                                double height,
                                                Qt::Alignment alignment,
                                                bool truncatesLastVisibleLine = false);

// Draws `text` laid out as above from the top of `rect` (painter
// coordinates, kept upright), each run in its attributes over `font` and
// `color`, with the first run's shadow; lines are clipped to `rect`.
void drawAttributedStringInRect(QPainter &painter,
                                const QRectF &rect,
                                const AttributedString &text,
                                const QFont &font,
                                const QColor &color,
                                Qt::Alignment alignment,
                                bool truncatesLastVisibleLine = false);

} // namespace kr::ui
