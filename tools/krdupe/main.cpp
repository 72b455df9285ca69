// krdupe: copies a drive, partition or image file onto another one.
#include "tools/common/toolinfo.h"
#include "tools/krdupe/duplicate.h"

KR_TOOL_INFO("com.quenmoor.Korvane.Duplicate");

int main(int argc, char **argv)
{
    auto env = kr::toolcommon::ToolEnvironment::process();
    return kr::krdupe::runKrdupe(std::vector<std::string>(argv + 1, argv + argc), env);
}
