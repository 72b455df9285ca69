#pragma once

// Text with attributes over ranges of it: font, colour, shadow and
// paragraph alignment. A run without a given attribute takes the value of
// whatever draws the text (the field's own font and colour).

#include "uikit/style.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace kr::ui {

struct ParagraphStyle
{
    Qt::Alignment alignment = Qt::AlignLeading; // the natural alignment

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

} // namespace kr::ui
