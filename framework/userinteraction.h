#pragma once

// QMUserInteraction: how a front end asks its user, in a window or on a
// terminal. No window-system types, so the shell implements it as well.

#include <string>

namespace kr {

// The alerts of the front ends. Texts are shown as typed (never read as a
// format or as markup); an empty button title leaves that button out.
// Button codes: default 1, alternate 0, other -1.
class QMUserInteraction
{
public:
    virtual ~QMUserInteraction() = default;
    virtual int alertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &defaultButton,
                               const std::string &alternateButton,
                               const std::string &otherButton)
        = 0;
    virtual int criticalAlertWithTitle(const std::string &title,
                                       const std::string &message,
                                       const std::string &defaultButton,
                                       const std::string &alternateButton,
                                       const std::string &otherButton)
        = 0;
    // One button: a window-modal box on the main window when there is one
    // without a sheet or child windows (the call returns at once, answering
    // 1); otherwise a modal box.
    virtual int alertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &defaultButton)
        = 0;
    virtual int criticalAlertWithTitle(const std::string &title,
                                       const std::string &message,
                                       const std::string &defaultButton)
        = 0;
};

} // namespace kr
