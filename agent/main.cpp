// KRAgent: the monitoring agent, started at login.

#include "agent/agentapplication.h"

int main(int argc, char **argv)
{
    return kr::QMApplicationMain([] { return new kr::agent::KorvaneAgent; }, argc, argv);
}
