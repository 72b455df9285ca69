/*
 * Formats the message once into a stack buffer, then picks the output; `level` is dropped on
 * standard error.
 */
#include "vedur/vedurlog.h"

#include "framework/application.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kr {

void vedurLogf(unsigned level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[2048];
    // Longer text is cut to 2047 characters plus the terminator.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (QMApplication *app = QMApp())
        app->logWithLevel(level, buffer);
    else
        std::fprintf(stderr, "%s\n", buffer);
}

} // namespace kr
