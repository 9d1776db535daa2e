// Exclusive mode: the device refuses every further open(2) while the port holds it.
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {

void TBlockSerial::SetExclusive(bool value) {
    // On a failure the device keeps its mode, and so does the property.
    if (isOpen_ && CheckResult(sys::calls().setExclusive(handle_, value)) != ErrorNone) {
        RaiseIfError();
        return;
    }
    SetError(ErrorNone);
    exclusive_ = value;
}

}  // namespace tervane
