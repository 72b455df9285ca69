/*
 * Passes the command line to fsckMain and exits with its answer.
 */
#include "tools/fsck_hfs/fsckhfs.h"

#include <iostream>

int main(int argc, char **argv)
{
    return kr::fsckhfs::fsckMain(argc, argv, std::cout, std::cerr);
}
