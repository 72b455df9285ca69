#pragma once

// The space-recovery pane's transitions as pure functions: the end frames
// each one moves its views to, the path of a found file's name flying from
// the search movie to its plan's tab, and the text of the archive
// animation. Frames are (x, y, w, h) in the superview's coordinates with y
// growing upwards; T is the tool view, D the device panel, A the archive
// backdrop. The pane applies the frames (animated in 0.5 s or at once).

#include <string>
#include <vector>

namespace kr {

struct RSFrame
{
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const RSFrame &) const = default;
};

struct RSPoint
{
    double x = 0, y = 0;
    bool operator==(const RSPoint &) const = default;
};

// One view's move: where it is placed first (the frame it has unless
// `placed`) and where it ends.
struct RSMove
{
    RSFrame from, to;
};

struct RSTransitionFrames
{
    RSMove tool, device, archive;
};

namespace rstransitions {

RSTransitionFrames toOptionsView(const RSFrame &t, const RSFrame &d);
RSTransitionFrames toSummaryView(const RSFrame &t, const RSFrame &d);
RSTransitionFrames contentUp(const RSFrame &t, const RSFrame &d);
// Moves only when D's bottom edge is at or above `superviewTop` (D was
// moved up); otherwise both stay.
RSTransitionFrames toMainView(const RSFrame &t, const RSFrame &d, double superviewTop);
// A starts at (D.x, D.y + D.h, D.w, T.h − D.h).
RSTransitionFrames toArchive(const RSFrame &t, const RSFrame &d);
RSTransitionFrames toMainViewFromArchive(const RSFrame &t, const RSFrame &d, const RSFrame &a);
RSTransitionFrames toDelete(const RSFrame &t, const RSFrame &d);
// Two stages: the first, then the second from where the first ended.
std::vector<RSTransitionFrames> toMainViewFromDelete(const RSFrame &t, const RSFrame &d);

// The flying name at progress p (0..1) from S to E: x eases out, y follows
// the steeper curve q; `q` receives q when given.
RSPoint originForProgress(double p, const RSPoint &s, const RSPoint &e, double *q = nullptr);
// Where the name starts: the middle of the movie backdrop (mx, my, mw, mh)
// for a text of size (w, h), shifted sideways by the loop time.
RSPoint flightStart(const RSFrame &movie, double textWidth, double textHeight, double loopTime);
// The name's opacity at progress p: fades in over the first 0.167 and out
// over the last.
double flightOpacity(double p);

// The archive animation's text: the first eight paths' display names cut
// to 20 characters, one per line, trimmed.
std::string archiveNamesText(const std::vector<std::string> &displayNames);

} // namespace rstransitions
} // namespace kr
