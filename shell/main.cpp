// krsh: the product's command-line shell.

#include "shell/shellcontroller.h"

int main(int argc, char **argv)
{
    return kr::QMApplicationMain([] { return new kr::shell::KRShellController; }, argc, argv);
}
