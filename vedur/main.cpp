// vedur: the installer helper. Its information property list travels in the
// ELF section "__info_plist", where the installer client reads its version.

#include "framework/application.h"
#include "vedur/jobserver.h"

__asm__(".pushsection __info_plist,\"a\"\n"
        ".incbin \"" KR_VEDUR_INFO_PLIST "\"\n"
        ".popsection\n");

int main(int argc, char **argv)
{
    return kr::QMApplicationMain(
        []() -> kr::QMApplication * { return new kr::QMSMJobServer; }, argc, argv);
}
