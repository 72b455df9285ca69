// krbench: read and write speed of a drive.
#include "tools/common/toolinfo.h"
#include "tools/krbench/benchmark.h"

KR_TOOL_INFO("com.quenmoor.Korvane.Benchtest");

int main(int argc, char **argv)
{
    auto env = kr::toolcommon::ToolEnvironment::process();
    return kr::krbench::runKrbench(std::vector<std::string>(argv + 1, argv + argc), env);
}
