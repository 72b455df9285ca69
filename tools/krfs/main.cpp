// krfs: quick check, list, resize, size, identifier and marker of HFS Plus
// volumes.
#include "tools/common/toolinfo.h"
#include "tools/hfs/hfsvolume.h"
#include "tools/krfs/krfs.h"

KR_TOOL_INFO("com.quenmoor.Korvane.FSTools");

int main(int argc, char **argv)
{
    auto env = kr::toolcommon::ToolEnvironment::process();
    kr::hfs::hfs_set_debug_output([&env](std::string_view line) {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        env.sink->writeLine(kr::toolcommon::Stream::Out, line);
    });
    return kr::krfs::runKrfs(std::vector<std::string>(argv + 1, argv + argc), env);
}
