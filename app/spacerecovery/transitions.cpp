/*
 * Computes where the pane's views start and end in each transition, how a name flies across, and
 * what the archive animation writes. No function keeps state, so all results follow from the
 * arguments. The functions that lead back must be given the frames the way out ended with, since
 * they reverse its shifts by the height of D or A. As y grows upwards, adding a height to y moves
 * a view up.
 */
#include "app/spacerecovery/transitions.h"

#include <algorithm>
#include <cmath>

namespace kr::rstransitions {

namespace {

RSMove unmoved(const RSFrame &f)
{
    return {f, f};
}

RSMove movedTo(const RSFrame &from, const RSFrame &to)
{
    return {from, to};
}

} // namespace

RSTransitionFrames toOptionsView(const RSFrame &t, const RSFrame &d)
{
    // T keeps its bottom edge and grows at the top while D rises by its own height. With T at y
    // 100, h 300 and D at y 20, h 80, T becomes 380 high and D ends at y 100. The empty third move
    // means A takes no part.
    return {movedTo(t, {t.x, t.y, t.w, t.h + d.h}), movedTo(d, {d.x, d.y + d.h, d.w, d.h}), {}};
}

RSTransitionFrames toSummaryView(const RSFrame &t, const RSFrame &d)
{
    return {movedTo(t, {t.x, t.y, t.w, t.h - d.h}), movedTo(d, {d.x, d.y - d.h, d.w, d.h}), {}};
}

RSTransitionFrames contentUp(const RSFrame &t, const RSFrame &d)
{
    return {movedTo(t, {t.x, t.y, t.w, t.h + d.h}), movedTo(d, {d.x, d.y + d.h, d.w, d.h}), {}};
}

RSTransitionFrames toMainView(const RSFrame &t, const RSFrame &d, double superviewTop)
{
    // With superviewTop 100, a D at y 100 counts as moved up and goes back to 20, while a D at y
    // 20 stays.
    if (d.y < superviewTop)
        return {unmoved(t), unmoved(d), {}};
    return {movedTo(t, {t.x, t.y, t.w, t.h - d.h}), movedTo(d, {d.x, d.y - d.h, d.w, d.h}), {}};
}

RSTransitionFrames toArchive(const RSFrame &t, const RSFrame &d)
{
    // A fills the space from D's top edge to a height of T less D: y 100, h 220 for the frames
    // above. All three views then drop by T's height and keep their relative positions.
    const RSFrame a{d.x, d.y + d.h, d.w, t.h - d.h};
    return {movedTo(t, {t.x, t.y - t.h, t.w, t.h}),
            movedTo(d, {d.x, d.y - t.h, d.w, d.h}),
            movedTo(a, {a.x, a.y - t.h, a.w, a.h})};
}

RSTransitionFrames toMainViewFromArchive(const RSFrame &t, const RSFrame &d, const RSFrame &a)
{
    // A's height is the distance for all three moves and also T's new height. With D at -280 and h
    // 220, T is placed at -500 and ends at -280, where D was.
    const double h = a.h;
    const RSFrame placed{t.x, d.y - h, t.w, h};
    return {movedTo(placed, {t.x, d.y, t.w, h}),
            movedTo(d, {d.x, d.y + h, d.w, d.h}),
            movedTo(a, {a.x, a.y + h, a.w, a.h})};
}

RSTransitionFrames toDelete(const RSFrame &t, const RSFrame &d)
{
    // D's own y is ignored: it is placed just below T. T's bottom edge rises by D's height as T
    // shrinks, so its top edge stays put.
    const RSFrame placed{d.x, t.y - d.h, d.w, d.h};
    return {movedTo(t, {t.x, t.y + d.h, t.w, t.h - d.h}), movedTo(placed, {d.x, t.y, d.w, d.h}), {}};
}

std::vector<RSTransitionFrames> toMainViewFromDelete(const RSFrame &t, const RSFrame &d)
{
    // The first stage stretches T down to its full height. In the second, D enters from above T's
    // top edge while T shrinks to make room, so that D's bottom edge ends on T's top.
    const RSFrame t1{t.x, t.y - d.h, t.w, t.h + d.h};
    RSTransitionFrames first{movedTo(t, t1), movedTo(d, {d.x, d.y - d.h, d.w, d.h}), {}};
    const RSFrame placed{d.x, t1.y + t1.h, d.w, d.h};
    RSTransitionFrames second{movedTo(t1, {t.x, t.y - d.h, t.w, t.h}),
                              movedTo(placed, {d.x, t1.y + t1.h - d.h, d.w, d.h}),
                              {}};
    return {first, second};
}

RSPoint originForProgress(double p, const RSPoint &s, const RSPoint &e, double *qOut)
{
    const double ease = 1 - (1 - p) * (1 - p);
    const double x = ease * e.x + (1 - ease) * s.x;
    const double k = 35.0 / 6.0;
    // The constants make q exactly 0 at ease 0 (1/6 - 1/6) and 1 at ease 1 (6 - 1/6 = k, divided
    // by k). At p = 0.5, ease is 0.75 but q only about 0.077, so y changes late.
    const double q = (1 / ((1 - ease) * k + 1.0 / 6.0) - 1.0 / 6.0) / k;
    if (qOut)
        *qOut = q;
    return {x, (1 - q) * s.y + q * e.y};
}

RSPoint flightStart(const RSFrame &movie, double textWidth, double textHeight, double loopTime)
{
    const double t = loopTime / M_PI;
    const double sway
        = 397 * (0.05 * std::sin(6.25 * t) + 0.03 * std::sin(2 * t) + 0.02 * std::sin(0.625 * t));
    return {movie.x + std::floor((movie.w - textWidth) / 2) + sway,
            movie.y + std::floor((movie.h - textHeight) / 2)};
}

double flightOpacity(double p)
{
    if (p < 0.167)
        return p / 0.167;
    if (1 - p < 0.167)
        return std::max(0.0, (1 - p) / 0.167);
    return 1;
}

std::string archiveNamesText(const std::vector<std::string> &displayNames)
{
    std::string text;
    for (size_t i = 0; i < displayNames.size() && i < 8; ++i) {
        // At most 20 characters, not bytes: UTF-8 sequences stay whole.
        const std::string &name = displayNames[i];
        // A byte offset: each turn steps over one lead byte and its continuation bytes (10xxxxxx),
        // so a two-byte "é" counts as one character.
        size_t end = 0;
        for (int chars = 0; end < name.size() && chars < 20; ++chars) {
            ++end;
            while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
                ++end;
        }
        text += name.substr(0, end) + "\n";
    }
    // Trims the joined text as a whole, which also removes the newline after the last name. Blanks
    // at the ends of inner lines stay.
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace kr::rstransitions
