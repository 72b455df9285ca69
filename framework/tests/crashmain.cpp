// A program that starts through the shared start function and then dies:
// "segv" reads through a null pointer, "abort" calls abort(). Anything else
// exits 0.

#include "framework/application.h"

#include <cstdlib>
#include <cstring>

using namespace kr;

namespace {

// Kept out of the sanitizers' checks: the fault itself is the point.
__attribute__((noinline, no_sanitize("undefined", "address"))) int readThrough(volatile int *p)
{
    return *p;
}

class CrashApp : public QMApplication
{
public:
    int main(int argc, char **argv) override
    {
        const char *what = argc > 1 ? argv[1] : "";
        if (std::strcmp(what, "segv") == 0)
            return readThrough(
                reinterpret_cast<volatile int *>(std::getenv("KR_NO_SUCH_VARIABLE_HERE")));
        if (std::strcmp(what, "abort") == 0)
            std::abort();
        return 0;
    }
};

} // namespace

int main(int argc, char **argv)
{
    return QMApplicationMain([] { return new CrashApp; }, argc, argv);
}
