/*
 * Keeps one GLib timeout source, present only while the timer is enabled with a positive interval;
 * each change replaces it, and each tick passes OnTimer through DispatchEvent and keeps the
 * source.
 */
#include "tervane/gui/Timer.h"

namespace tervane::gui {

// Starts ticking at construction with the 1000 ms default.
TTimer::TTimer() { Restart(); }

TTimer::~TTimer() {
    if (source_) g_source_remove(source_);
}

void TTimer::SetInterval(int value) {
    if (value == interval_) return;
    interval_ = value;
    Restart();
}

void TTimer::SetEnabled(bool value) {
    if (value == enabled_) return;
    enabled_ = value;
    Restart();
}

void TTimer::Restart() {
    if (source_) g_source_remove(source_);
    // An interval of 0 or below leaves no source, as disabling does.
    source_ = enabled_ && interval_ > 0 ? g_timeout_add(static_cast<guint>(interval_), Tick, this) : 0;
}

gboolean TTimer::Tick(gpointer self) {
    auto& timer = *static_cast<TTimer*>(self);
    DispatchEvent(timer.OnTimer, timer);
    return G_SOURCE_CONTINUE;
}

}  // namespace tervane::gui
