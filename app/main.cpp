// Korvane: the main application.

#include "app/korvane.h"

int main(int argc, char **argv)
{
    return kr::app::runKorvane(argc, argv);
}
