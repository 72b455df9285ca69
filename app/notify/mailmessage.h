#pragma once

// The text of a notification e-mail as it goes on the wire: UTF-8 plain
// text in quoted-printable, the subject as RFC 2047 encoded words when it
// is not plain ASCII, a Date and a Message-ID, every line ending CR LF.
// Outside text never makes a header of its own: CR and LF (and the other
// control characters) in a subject become spaces, and only plain addresses
// become recipients.
//
// Pure functions; any thread.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kr::notify {

// One plain address "local@domain": ASCII, no display name, no angle
// brackets, no white space, no comment, a dot-separated host name.
bool isPlainAddress(std::string_view address);

// The addresses of a recipient list trimmed of white space and line breaks
// at both ends; those that are not one plain address afterwards go to
// `refused` (as given) and are left out.
std::vector<std::string> plainRecipients(const std::vector<std::string> &addresses,
                                         std::vector<std::string> *refused = nullptr);

// One header line's worth of text: every control character (CR and LF
// included) becomes a space.
std::string singleLineText(std::string_view text);

// The header field body of `text` (already single-line): as is when plain
// ASCII and short, else UTF-8 "B" encoded words of at most 75 characters
// each, folded onto continuation lines, never splitting a character.
std::string encodeHeaderText(std::string_view text);

// Quoted-printable of UTF-8 text, lines ending CR LF (lone CR or LF in the
// text count as line ends), soft breaks before 76 characters.
std::string quotedPrintable(std::string_view text);

// RFC 5322 date of `when` in the local time zone, English names
// ("Tue, 15 Dec 2026 10:29:33 +0000").
std::string mailDate(std::time_t when);

// "<random hex>@<host>" between angle brackets.
std::string newMessageId(std::string_view host);

struct MailMessage
{
    std::string from;
    std::vector<std::string> to; // plain addresses
    std::string subject;         // any text
    std::string body;            // UTF-8 text
    std::time_t date = 0;
    std::string messageId;
};

// The whole message, headers and body, lines ending CR LF.
std::string composeMessage(const MailMessage &message);

} // namespace kr::notify
