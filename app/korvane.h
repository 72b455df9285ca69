#pragma once

// The main application's start until the application controller takes it
// over: the media controller (over the machine's devices, or over a fake
// source read from the property list named by KORVANE_DEVICE_FIXTURE), the
// daemon connection when a daemon answers, the main window, the media
// manager with the window as its KorvaneUI, and the media lists. Runs the
// event loop until the window closes or SIGTERM arrives.

namespace kr::app {

int runKorvane(int argc, char **argv);

} // namespace kr::app
