// mkbom: writes the install manifest of an application bundle from what its
// SharedSupport folder holds (the build runs it once the folder is laid out).
//   mkbom <bundle> <install location> <manifest>

#include "platform/fileio.h"
#include "platform/plist.h"
#include "vedur/manifest.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: mkbom <bundle> <install location> <manifest>\n");
        return 64;
    }
    kr::Result<kr::Value> manifest = kr::makeInstallManifest(argv[1], argv[2]);
    if (!manifest) {
        std::fprintf(stderr, "mkbom: %s\n", manifest.error().describe().c_str());
        return 1;
    }
    kr::Result<std::string> text = kr::encodeXmlPlist(*manifest);
    if (!text) {
        std::fprintf(stderr, "mkbom: %s\n", text.error().describe().c_str());
        return 1;
    }
    if (kr::Status written = kr::writeFileAtomic(argv[3], *text, 0644); !written) {
        std::fprintf(stderr, "mkbom: %s\n", written.error().describe().c_str());
        return 1;
    }
    return 0;
}
