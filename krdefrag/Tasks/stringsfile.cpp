#include "krdefrag/Tasks/stringsfile.h"

#include "krdefrag/HFSPlus/hfsplusunicode.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <plist/plist.h>

namespace {

std::optional<std::map<std::string, std::string>> fromPlist(std::string_view data)
{
    plist_t root = nullptr;
    if (data.size() >= 8 && data.substr(0, 8) == "bplist00")
        plist_from_bin(data.data(), uint32_t(data.size()), &root);
    else
        plist_from_xml(data.data(), uint32_t(data.size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<std::map<std::string, std::string>> out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        out.emplace();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (!key)
                break;
            if (value && plist_get_node_type(value) == PLIST_STRING) {
                char *s = nullptr;
                plist_get_string_val(value, &s);
                if (s)
                    (*out)[key] = s;
                free(s);
            }
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return out;
}

// The old text form: "key" = "value"; pairs with C and C++ comments.
std::optional<std::map<std::string, std::string>> fromText(const std::string &text)
{
    std::map<std::string, std::string> out;
    size_t i = 0;
    auto skip = [&] {
        for (;;) {
            while (i < text.size() && isspace((unsigned char) text[i]))
                ++i;
            if (text.compare(i, 2, "//") == 0) {
                i = text.find('\n', i);
                if (i == std::string::npos)
                    i = text.size();
            } else if (text.compare(i, 2, "/*") == 0) {
                size_t e = text.find("*/", i + 2);
                if (e == std::string::npos)
                    return false;
                i = e + 2;
            } else {
                return true;
            }
        }
    };
    auto token = [&](std::string &s) {
        s.clear();
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                char c = text[i++];
                if (c == '\\' && i < text.size()) {
                    char e = text[i++];
                    switch (e) {
                    case 'n':
                        s += '\n';
                        break;
                    case 't':
                        s += '\t';
                        break;
                    case 'r':
                        s += '\r';
                        break;
                    default:
                        s += e;
                    }
                } else {
                    s += c;
                }
            }
            if (i >= text.size())
                return false;
            ++i;
            return true;
        }
        while (i < text.size()
               && (isalnum((unsigned char) text[i]) || text[i] == '_' || text[i] == '.'))
            s += text[i++];
        return !s.empty();
    };
    for (;;) {
        if (!skip())
            return std::nullopt;
        if (i >= text.size())
            break;
        std::string key, value;
        if (!token(key) || !skip())
            return std::nullopt;
        if (i < text.size() && text[i] == '=') {
            ++i;
            if (!skip() || !token(value) || !skip())
                return std::nullopt;
        } else {
            value = key;
        }
        if (i >= text.size() || text[i] != ';')
            return std::nullopt;
        ++i;
        out[key] = value;
    }
    return out;
}

std::string utf16ToUtf8(std::string_view data, bool bigEndian)
{
    std::basic_string<uint16_t> units;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto a = uint8_t(data[i]), b = uint8_t(data[i + 1]);
        units += uint16_t(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return hfsunicode::toUtf8(units.data(), units.size(), false);
}

} // namespace

std::optional<std::map<std::string, std::string>> KRParseStringsData(std::string_view data)
{
    if (data.size() >= 8 && data.substr(0, 8) == "bplist00")
        return fromPlist(data);
    std::string text;
    if (data.size() >= 2 && uint8_t(data[0]) == 0xFE && uint8_t(data[1]) == 0xFF)
        text = utf16ToUtf8(data.substr(2), true);
    else if (data.size() >= 2 && uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xFE)
        text = utf16ToUtf8(data.substr(2), false);
    else if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF")
        text = std::string(data.substr(3));
    else
        text = std::string(data);
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text.compare(first, 1, "<") == 0)
        return fromPlist(text);
    return fromText(text);
}

std::optional<std::map<std::string, std::string>> KRLoadStringsFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return KRParseStringsData(data);
}
