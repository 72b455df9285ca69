// A front end in miniature for the product tests:
//   tst_product_app <main|agent|shell> log
//   tst_product_app <main|agent|shell> startup
// makes the shared KRApplication of that build, then logs one line with no
// daemon connected and exits once it is delivered, or runs the start-up
// hook. Its system log prints "SYSLOG <priority> <text>" on standard
// output.

#include "framework/product/krapplication.h"
#include "framework/product/systemlog.h"

#include <cstdio>
#include <cstring>

using namespace kr;

namespace {

class PrintingSystemLog : public SystemLog
{
public:
    void write(int priority, std::string_view text) override
    {
        std::printf("SYSLOG %d %.*s\n", priority, int(text.size()), text.data());
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    ProductBuild build = ProductBuild::MainApplication;
    if (std::strcmp(argv[1], "agent") == 0)
        build = ProductBuild::Agent;
    else if (std::strcmp(argv[1], "shell") == 0)
        build = ProductBuild::Shell;
    setSystemLog(std::make_shared<PrintingSystemLog>());
    auto *app = new KRApplication(build); // the shared object, never freed
    (void) app;
    if (std::strcmp(argv[2], "log") == 0) {
        KRLog("hello %d", 42);
        return KRLogFlush() ? 0 : 1;
    }
    if (std::strcmp(argv[2], "startup") == 0) {
        app->applicationWillFinishLaunching();
        std::printf("FORMATTER %s\n", KRIntegerFormatter().stringFromInteger(7).c_str());
        return 0;
    }
    return 2;
}
