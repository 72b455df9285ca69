#pragma once

// The KRAgent program's user interface: the status menu with its submenus,
// the preferences window and the settings controller the windows bind to,
// made when the agent's start-up reaches its interface.
//
// Threads: main thread.

#include "agent/agentapplication.h"
#include "agent/ui/agentuicontroller.h"

namespace kr::agent {

// The status menu's services over the running agent.
AgentUIServices agentUIServices(KorvaneAgent &agent);

// Sets the agent's interface factory: the windows' settings controller over
// the agent's settings, then the status menu.
void installAgentUserInterface(KorvaneAgent &agent);

} // namespace kr::agent
