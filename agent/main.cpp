// KRAgent: the monitoring agent, started at login.

#include "agent/agentapplication.h"
#include "agent/secureeraseservice.h"
#include "agent/ui/agentui.h"
#include "app/update/feedupdater.h"

int main(int argc, char **argv)
{
    // Started by the secure-erase desktop entry: the running agent takes
    // the items; without one this process becomes the agent and serves
    // them once it runs.
    if (auto items = kr::agent::secureEraseArguments(std::vector<std::string>(argv, argv + argc))) {
        kr::agent::SecureEraseRequests requests;
        if (requests.handOver(*items) == kr::agent::SecureEraseRequests::HandOver::Taken)
            return 0;
        kr::agent::setPendingSecureErase(std::move(items));
    }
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
