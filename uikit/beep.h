#pragma once

// The system beep of the front ends. Every beep of the applications goes
// through systemBeep(), which counts it and calls the installed hook (by
// default QApplication::beep()); tests install a silent hook and read the
// count. Main thread.

#include <cstdint>
#include <functional>

namespace kr::ui {

void systemBeep();
// Replaces what a beep does (empty: QApplication::beep()).
void setBeepHook(std::function<void()> hook);
// Beeps since the process started.
uint64_t beepCount();

} // namespace kr::ui
