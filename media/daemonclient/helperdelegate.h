#pragma once

// The receiving side of the daemon's callbacks in a client: a command's
// delegate, or the client object given at connection time, which gets the
// callbacks of commands started without a delegate. Called on the main
// thread only.

#include "platform/value.h"

#include <string>

namespace kr {

class HelperDelegate
{
public:
    virtual ~HelperDelegate() = default;

    // The command ended; "error" absent or empty means success.
    virtual void endAsyncCommand(const Value &result) = 0;
    virtual void progressReport(const Value &progress) = 0;
    // The command ended because it was aborted.
    virtual void commandDidCancel(const Value &result) = 0;
    // The routing identifier, unique in the process for the delegate's
    // life; "" makes the delegate unroutable (it is not interposed).
    virtual std::string delegateID() = 0;
};

// "%p_%llu" from the object's address and a process-wide counter.
std::string makeDelegateID(const void *object);

} // namespace kr
