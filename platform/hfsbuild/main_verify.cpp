/*
 * Runs verifyMain on the standard streams; an escaping std::exception gives 2, the status for
 * unreadable targets.
 */
#include "platform/hfsbuild/commandline.h"

#include <exception>
#include <iostream>

int main(int argc, char **argv)
{
    try {
        return kr::hfsbuild::verifyMain(argc, argv, std::cout, std::cerr);
    } catch (const std::exception &e) {
        std::cerr << "hfsverify: " << e.what() << "\n";
        return 2;
    }
}
