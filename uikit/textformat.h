#pragma once

// The recurring text looks of the main application in one place: tool pane
// titles and descriptions, the progress texts under a running tool, white
// button titles and the texts of the dark confirmation sheets. No state;
// every operation either makes a new attributed string from plain text, with
// exactly its style over the whole length, or restyles a control in place
// (a null control is left alone). Main thread.

#include "uikit/attributedstring.h"
#include "uikit/textfield.h"

namespace kr::ui {

class TextFormat
{
public:
    TextFormat() = delete;

    // The alert text colour (white 227/255) and the description and
    // progress text colour (white 0.95).
    static QColor alertTextColor();
    static QColor descriptionTextColor();

    // Black at alpha 0.5, blur 1, offset (1.5, -1.5); a new value each call.
    static Shadow smallTextShadow();

    static AttributedString attributedWhiteText(const QString &text);
    static AttributedString attributedTitleString(const QString &text);
    static AttributedString attributedDescriptionString(const QString &text);
    static AttributedString attributedProgressNormalString(const QString &text);
    static AttributedString attributedAlertTitle(const QString &text);
    static AttributedString attributedAlertWarning(const QString &text);
    static AttributedString attributedAlertDescription(const QString &text);
    static AttributedString attributedAlertButtonTitle(const QString &text);

    // Restylers. Those that set an attributed value take the field's plain
    // text at the moment of the call; a caller that changes the text later
    // styles it again. Order: tool tip, text colour, font, value.
    static void assignWhiteTextButtonAttributes(StylableButton *button);
    static void assignTitleAttributes(StylableTextField *field);
    // Also puts the whole text in the tool tip, so a truncated description
    // can still be read.
    static void assignDescriptionAttributes(StylableTextField *field);
    static void assignProgressNormalAttributes(StylableTextField *field);
    static void assignProgressSmallAttributes(StylableTextField *field);
    static void assignProgressLabelAttributes(StylableTextField *field);
};

} // namespace kr::ui
