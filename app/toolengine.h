#pragma once

// What a tool pane reads of its engine (its "classic" object): the medium it
// works on and whether the user aborted it. The engines' operation
// controller derives from it.

#include "media/extfsmedia.h"

namespace kr::app {

class ToolEngine
{
public:
    virtual ~ToolEngine() = default;
    virtual media::MediaPtr device() const = 0;
    virtual bool abort() const = 0;
};

} // namespace kr::app
