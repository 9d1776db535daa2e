// A timer whose ticks the GTK main loop dispatches on the GUI thread.
#pragma once

#include <glib.h>

#include "tervane/gui/Object.h"

namespace tervane::gui {

class TTimer : public TObject {
public:
    TTimer();
    ~TTimer() override;
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    int Interval() const { return interval_; }
    // Milliseconds between ticks. The timer restarts only when the value changes.
    void SetInterval(int value);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);

    // An exception escaping a tick goes to the application-wide handler.
    TNotifyEvent OnTimer;

private:
    void Restart();
    static gboolean Tick(gpointer self);

    int interval_ = 1000;
    bool enabled_ = true;
    guint source_ = 0;
};

}  // namespace tervane::gui
