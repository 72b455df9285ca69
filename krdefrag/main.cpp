// krdefrag: the HFS Plus defragmenter tool that korvaned starts for one
// volume. See Tasks/krdefragtoolapplication.h for the protocol.

#include "krdefrag/Tasks/krdefragtoolapplication.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    if (int status = KRDefragLaunchGuard())
        return status;
    int status = 0;
    {
        KRDefragToolApplication app(argc, argv);
        status = app.run();
    }
    return status;
}
