// The disk tools' panes built into the main application. Each pane's folder
// names its registration function to the build, which writes this
// function's body.

#pragma once

namespace kr::app {

// Registers every pane with the tool interface registry.
void registerToolPanes();

} // namespace kr::app
