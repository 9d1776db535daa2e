// What every component and window is: something that can send an event.
#pragma once

#include <functional>

namespace tervane::gui {

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject& sender)>;

// Calls an event raised by GTK. Exceptions must not unwind into GTK's C code,
// so whatever escapes goes to the application-wide handler.
void DispatchEvent(const TNotifyEvent& event, TObject& sender) noexcept;

}  // namespace tervane::gui
