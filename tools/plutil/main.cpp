/*
 * Hands the process arguments and the standard streams to plutilMain, whose result becomes the
 * exit status.
 */
#include "tools/plutil/plutil.h"

#include <iostream>

int main(int argc, char **argv)
{
    return kr::plutil::plutilMain(argc, argv, std::cout, std::cerr);
}
