// KRAgent: the monitoring agent, started at login.

#include "agent/agentapplication.h"
#include "app/update/feedupdater.h"

int main(int argc, char **argv)
{
    // The main application's release feed, read by the agent's check.
    kr::app::update::installFeedUpdaterFactory();
    return kr::QMApplicationMain([] { return new kr::agent::KorvaneAgent; }, argc, argv);
}
