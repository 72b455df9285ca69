// KRAgent: the monitoring agent, started at login.

#include "agent/agentapplication.h"
#include "agent/ui/agentui.h"
#include "app/update/feedupdater.h"

int main(int argc, char **argv)
{
    // The main application's release feed, read by the agent's check.
    kr::app::update::installFeedUpdaterFactory();
    return kr::QMApplicationMain(
        [] {
            auto *agent = new kr::agent::KorvaneAgent;
            kr::agent::installAgentUserInterface(*agent);
            return agent;
        },
        argc,
        argv);
}
