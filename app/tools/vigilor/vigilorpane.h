#pragma once

// The Vigilor tool's interface "AniVigilor": the monitor pane
// (AniVigilorDelegate) over a view holding its on/off switch
// ("onOffButton") and its description ("description"). The pane works on
// the application's settings (the standard user defaults), hands the
// monitor settings to the agent's domain beside them and tells the agent
// over the session bus. Main thread.

namespace kr::app {

// Registers the interface "AniVigilor".
void registerVigilorPane();

} // namespace kr::app
