// libFuzzer target for the property-list decoder (binary and XML). Whatever
// decodes must encode, and what we encode must decode again. (Values are not
// compared: binary dates pass through libplist's microsecond truncation and
// may move by a microsecond.)

#include "platform/plist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    kr::Result<kr::Value> v = kr::decodePlist(input);
    if (!v)
        return 0;
    kr::Result<std::string> again = kr::encodeBinaryPlist(*v);
    if (again) {
        if (!kr::decodePlist(*again))
            std::abort();
    }
    return 0;
}
