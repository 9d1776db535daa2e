// Low latency: the driver's ASYNC_LOW_LATENCY flag and the latency timer of
// USB adapters that buffer received bytes for it (FTDI's 16 ms by default).
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "PortList.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// The adapter's latency_timer in sysfs, found from the device number of the
// open descriptor, so that any name of the device leads to it; empty for a
// descriptor that is no character device.
std::string LatencyTimerPath(int fd) {
    struct stat status {};
    if (sys::calls().fstat(fd, &status) == -1 || !S_ISCHR(status.st_mode)) return {};
    return "/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)) +
           "/device/latency_timer";
}

// Writes text as the attribute's new value: 0, or the errno of the step that failed.
int WriteAttribute(const std::string& path, const std::string& text) {
    sys::UniqueFd fd(sys::calls().open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
    if (fd.get() == -1) return errno;
    const std::string line = text + "\n";
    // An attribute takes its value in one write or not at all.
    const ssize_t written = sys::RetryOnSignal([&] { return sys::calls().write(fd.get(), line.data(), line.size()); });
    if (written == -1) return errno;
    return written == static_cast<ssize_t>(line.size()) ? 0 : EIO;
}

}  // namespace

uint32_t TBlockSerial::SetLowLatency() {
    if (!isOpen_) {
        RaiseError(ErrorNotOpen);
        return 0;
    }
    uint32_t took = lowLatency_;
    int32_t flagFailure = ErrorNone;
    serial_struct info{};
    if (sys::calls().getSerialInfo(handle_, &info) == -1) {
        flagFailure = errno;
    } else if ((info.flags & ASYNC_LOW_LATENCY) != 0) {
        took |= LowLatencySerialFlag;
    } else {
        serial_struct wanted = info;
        wanted.flags |= ASYNC_LOW_LATENCY;
        serial_struct kept{};
        if (sys::calls().setSerialInfo(handle_, &wanted) == -1) {
            flagFailure = errno;
        } else if (sys::calls().getSerialInfo(handle_, &kept) == -1) {
            // Whether the driver took it cannot be told: it gets its record back.
            flagFailure = errno;
            sys::calls().setSerialInfo(handle_, &info);
        } else if ((kept.flags & ASYNC_LOW_LATENCY) == 0) {
            flagFailure = EOPNOTSUPP;  // the driver dropped it
        } else {
            took |= LowLatencySerialFlag;
            lowLatencyFlagSet_ = true;
        }
    }

    // An adapter without the timer has no such file, which is no failure of its own.
    const std::string path = LatencyTimerPath(handle_);
    std::string old;
    int timerFailure = path.empty() ? ENOENT : ReadAttribute(path, old);
    if (timerFailure == 0 && old != "1") timerFailure = WriteAttribute(path, "1");
    if (timerFailure == 0) {
        took |= LowLatencyTimer;
        // Only the value found before the first change is put back.
        if (old != "1") {
            latencyTimerPath_ = path;
            latencyTimerOld_ = old;
        }
    }

    lowLatency_ = took;
    if (took != 0) SetError(ErrorNone);
    else RaiseError(timerFailure != ENOENT ? timerFailure : flagFailure);
    return took;
}

void TBlockSerial::RestoreLatency() {
    int32_t failure = ErrorNone;
    if (!latencyTimerOld_.empty()) failure = WriteAttribute(latencyTimerPath_, latencyTimerOld_);
    if (lowLatencyFlagSet_) {
        serial_struct info{};
        int result = sys::calls().getSerialInfo(handle_, &info);
        if (result == 0) {
            info.flags &= ~ASYNC_LOW_LATENCY;
            result = sys::calls().setSerialInfo(handle_, &info);
        }
        if (result == -1 && failure == ErrorNone) failure = errno;
    }
    RaiseError(failure);
}

}  // namespace tervane
