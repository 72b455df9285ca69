/*
 * Runs newfsMain on the standard streams and turns a std::exception that escapes it into exit
 * status 2.
 */
#include "platform/hfsbuild/commandline.h"

#include <exception>
#include <iostream>

int main(int argc, char **argv)
{
    try {
        return kr::hfsbuild::newfsMain(argc, argv, std::cout, std::cerr);
    } catch (const std::exception &e) {
        std::cerr << "newfs_hfs: " << e.what() << "\n";
        return 2;
    }
}
