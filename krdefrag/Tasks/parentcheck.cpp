#include "krdefrag/Tasks/parentcheck.h"

#include "tools/common/toolinfo.h"

bool KRParentProcessIsDaemon()
{
    return kr::toolcommon::parentProcessMatches(std::nullopt, std::string("korvaned"));
}
