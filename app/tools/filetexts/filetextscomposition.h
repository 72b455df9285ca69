#pragma once

// The perform animations of the Duplicate and Shred tools: the tool's
// status lines at the top and names of files of the medium drifting past
// below them. "duplicate" draws each name twice, the original on the left
// and its copy arriving on the right; "shred" draws each name breaking up
// into strips as it passes the cutter line. Without names (the free space of
// a volume) the space is drawn as rows of blocks, done as far as the work
// has come. Inputs: "StringArray" (the status lines first, then the file
// names; the tool says how many lines are status lines through
// "StatusLines") and "Percentage" (0 to 1). Main thread.

#include "uikit/composition.h"

#include <QRectF>
#include <QString>

namespace kr::app {

class FileTextsComposition : public ui::Composition
{
public:
    enum class Style { Duplicate, Shred };

    explicit FileTextsComposition(Style style);

    Style style() const { return m_style; }
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;

private:
    void drawSpace(QPainter &painter, const QRectF &area, double fraction) const;

    Style m_style;
};

// Registers "duplicate" and "shred" with the kit's composition registry
// (once; a renderer already registered under a name is kept).
void registerFileTextsCompositions();

} // namespace kr::app
