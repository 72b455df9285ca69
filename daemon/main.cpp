// korvaned: the privileged daemon of the suite.

#include "daemon/helperapp.h"

int main(int argc, char **argv)
{
    return kr::korvanedMain(argc, argv);
}
