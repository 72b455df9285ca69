#pragma once

namespace kr::app {

// Whether top-level windows can be see-through: always on platforms that
// compose windows themselves; on X only while a compositing manager owns
// the screen's selection. Without one a translucent window shows black.
// Main thread.
bool windowsCanBeTranslucent();

} // namespace kr::app
