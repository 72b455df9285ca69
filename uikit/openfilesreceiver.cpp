/*
 * Holds one plain pointer to the current receiver; a later set simply replaces it.
 */
#include "uikit/openfilesreceiver.h"

namespace kr::ui {

namespace {
OpenFilesReceiver *g_receiver = nullptr;
}

void setApplicationOpenFilesReceiver(OpenFilesReceiver *receiver)
{
    g_receiver = receiver;
}

OpenFilesReceiver *applicationOpenFilesReceiver()
{
    return g_receiver;
}

} // namespace kr::ui
