// krse: secure erase of files, folders, devices and free space.
#include "tools/common/toolinfo.h"
#include "tools/krse/shred.h"

KR_TOOL_INFO("com.quenmoor.Korvane.SecureErase");

int main(int argc, char **argv)
{
    auto env = kr::toolcommon::ToolEnvironment::process();
    return kr::krse::runKrse(std::vector<std::string>(argv + 1, argv + argc), env);
}
