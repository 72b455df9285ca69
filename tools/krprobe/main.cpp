// krprobe: which file system or partition scheme a medium holds.
#include "tools/common/toolinfo.h"
#include "tools/krprobe/probe.h"

#include <iostream>

KR_TOOL_INFO("com.quenmoor.Korvane.Probe");

int main(int argc, char **argv)
{
    return kr::krprobe::runKrprobe(
        std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
