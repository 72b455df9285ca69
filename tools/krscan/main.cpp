// krscan: surface scan of a drive, partition or image file.
#include "tools/common/toolinfo.h"
#include "tools/krscan/surfacescan.h"

KR_TOOL_INFO("com.quenmoor.Korvane.Scan");

int main(int argc, char **argv)
{
    auto env = kr::toolcommon::ToolEnvironment::process();
    return kr::krscan::runKrscan(std::vector<std::string>(argv + 1, argv + argc), env);
}
