/*
 * Builds the text of a mail and decides which addresses may appear in one. composeMessage writes
 * the headers, sends the subject through singleLineText and then encodeHeaderText, and the body
 * through quotedPrintable. It copies sender, recipients and message id as given, so these must
 * have been checked beforehand, with isPlainAddress or plainRecipients. The address check and
 * newMessageId share the same test for host names.
 */
#include "app/notify/mailmessage.h"

#include "platform/base64.h"
#include "platform/strings.h"
#include "platform/uuid.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

namespace kr::notify {

namespace {

bool isAtext(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The dot is left out on purpose: dottedParts has already split on it.
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

bool isHostLabel(std::string_view label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (unsigned char c : label) {
        const bool alnum
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-')
            return false;
    }
    return true;
}

// Dot-separated parts, none empty, each accepted by `part`.
template<class Pred>
bool dottedParts(std::string_view text, Pred part)
{
    if (text.empty())
        return false;
    // "a..b" and "a." both yield an empty piece, which each predicate used here refuses.
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part(piece))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool isAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
size_t sequenceLength(unsigned char lead)
{
    // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up count as 1, so malformed text still
    // moves forward.
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

bool isPlainAddress(std::string_view address)
{
    const size_t at = address.find('@');
    // Exactly one '@' is allowed, which also rules out quoted local parts that contain another.
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
        return false;
    if (address.size() > 254)
        return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (local.size() > 64)
        return false;
    const bool localOK = dottedParts(local, [](std::string_view part) {
        if (part.empty())
            return false;
        for (unsigned char c : part)
            if (!isAtext(c))
                return false;
        return true;
    });
    return localOK && dottedParts(domain, isHostLabel);
}

std::vector<std::string> plainRecipients(const std::vector<std::string> &addresses,
                                         std::vector<std::string> *refused)
{
    std::vector<std::string> out;
    for (const std::string &address : addresses) {
        // The trimmed form is checked and kept, while `refused` gets the address untrimmed, as the
        // caller knows it.
        std::string trimmed = stringByTrimmingWhitespace(address);
        if (isPlainAddress(trimmed))
            out.push_back(std::move(trimmed));
        else if (refused)
            refused->push_back(address);
    }
    return out;
}

std::string singleLineText(std::string_view text)
{
    std::string out(text);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be blanked.
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

std::string encodeHeaderText(std::string_view text)
{
    // "Subject: " takes 9 of a line's 78 characters.
    if (isAscii(text) && text.size() <= 69)
        return std::string(text);
    // An encoded word "=?UTF-8?B?...?=" holds at most 75 characters: 63 of
    // base64, so at most 45 bytes of text, whole characters only.
    std::string out;
    // 45 bytes make 60 characters of base64, 72 with the 12 of the frame. The next full step, 48
    // bytes, would make 64 + 12 = 76, one too many.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size()) {
            // The second bound stops a sequence cut off at the end of the text from reaching past
            // it.
            const size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[end])),
                                           text.size() - end);
            // With 44 bytes taken, a two-byte character would make 46, so it opens the next word
            // instead of being split.
            if (end + length - pos > 45)
                break;
            end += length;
        }
        if (end == pos)
            end = pos + 1;
        // Readers drop the white space between neighbouring encoded words, so the fold adds no
        // blank to the subject.
        if (!out.empty())
            out += "\r\n ";
        const std::string_view piece = text.substr(pos, end - pos);
        out += "=?UTF-8?B?"
               + base64Encoding(std::span<const uint8_t>(
                   reinterpret_cast<const uint8_t *>(piece.data()), piece.size()))
               + "?=";
        pos = end;
    }
    return out;
}

std::string quotedPrintable(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::string line;
    // A hard break ends a line of the text; a soft one only wraps it and vanishes on decoding.
    // Before a soft break a blank needs no escape, as the "=" follows it.
    auto flushLine = [&](bool hardBreak) {
        // White space at the end of a line would be dropped in transit.
        if (hardBreak && !line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            const unsigned char c = static_cast<unsigned char>(line.back());
            line.pop_back();
            line += '=';
            line += hex[c >> 4];
            line += hex[c & 15];
        }
        out += line;
        out += hardBreak ? "\r\n" : "=\r\n";
        line.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // CR LF is one line end, so its LF is skipped; otherwise each would add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            flushLine(true);
            continue;
        }
        std::string piece;
        // "=" starts an escape and so must be escaped itself. Other bytes go one by one: "é" (C3
        // A9) becomes "=C3=A9".
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
            piece = char(c);
        } else {
            piece = '=';
            piece += hex[c >> 4];
            piece += hex[c & 15];
        }
        // Room for the piece and a possible escaped trailing blank.
        if (line.size() + piece.size() > 72)
            flushLine(false);
        // The line now has at most 72 characters. A soft break makes it 73, and an escaped final
        // blank 71 + 3 = 74, within the limit of 76.
        line += piece;
    }
    // A last line without a line end gets one; an empty text stays empty.
    if (!line.empty())
        flushLine(true);
    return out;
}

std::string mailDate(std::time_t when)
{
    // Fixed tables, because strftime would give the names in the program's locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local
    {};
    localtime_r(&when, &local);
    // The sign is taken before the offset is made positive: -12600 seconds are -210 minutes, then
    // '-' and 210, printed as "-0330".
    long offset = local.tm_gmtoff / 60;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char buffer[64];
    std::snprintf(buffer,
                  sizeof buffer,
                  "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  days[local.tm_wday % 7],
                  local.tm_mday,
                  months[local.tm_mon % 12],
                  local.tm_year + 1900,
                  local.tm_hour,
                  local.tm_min,
                  local.tm_sec,
                  sign,
                  offset / 60,
                  offset % 60);
    return buffer;
}

std::string newMessageId(std::string_view host)
{
    // 16 random bytes give 32 hex digits, so ids differ without a shared counter.
    std::array<unsigned char, 16> bytes{};
    randomBytes(bytes.data(), bytes.size());
    static const char hex[] = "0123456789abcdef";
    std::string id = "<";
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    // Only a plain host name goes right of the "@".
    std::string domain = dottedParts(host, isHostLabel) ? std::string(host) : "localhost";
    return id + "@" + domain + ">";
}

std::string composeMessage(const MailMessage &message)
{
    std::string to;
    // Each further address goes on a folded line of its own, so a long list does not build one
    // overlong line.
    for (const std::string &address : message.to) {
        if (!to.empty())
            to += ",\r\n ";
        to += address;
    }
    std::string out;
    out += "Date: " + mailDate(message.date) + "\r\n";
    out += "From: " + message.from + "\r\n";
    out += "To: " + to + "\r\n";
    // The order matters: encodeHeaderText returns short ASCII unchanged, so a CR LF left in the
    // subject would start a new header.
    out += "Subject: " + encodeHeaderText(singleLineText(message.subject)) + "\r\n";
    out += "Message-ID: " + message.messageId + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    // The empty line ends the headers; everything after it is body.
    out += "\r\n";
    out += quotedPrintable(message.body);
    return out;
}

} // namespace kr::notify
