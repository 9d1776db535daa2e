// The error model, the status hook and the transfer guards.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Sys.h"
#include "Transport.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

std::string CommunicationErrorMessage(int32_t code, const std::string& text) {
    return "Communication error " + std::to_string(code) + ": " + text;
}

// The system's description of an error number, or "Unknown Error (n)" where it has none.
std::string SystemErrorText(int32_t code) {
    // Whether a number has a description is asked by its name, which does not
    // depend on the language the descriptions are in.
    if (strerrorname_np(code) == nullptr) return "Unknown Error (" + std::to_string(code) + ")";
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

ETervaneError::ETervaneError(int32_t errorNumber, const std::string& errorText)
    : std::runtime_error(CommunicationErrorMessage(errorNumber, errorText)),
      ErrorNumber(errorNumber),
      ErrorText(errorText) {}

TBlockSerial::TBlockSerial() = default;

std::string TBlockSerial::GetErrorDesc(int32_t code) {
    switch (code) {
        case ErrorNone: return "OK";
        case ErrorPortOwned: return "Port owned by other process";
        case ErrorAlreadyOpen: return "Instance already in use";
        case ErrorBadParameter: return "Wrong parameter at call";
        case ErrorNotOpen: return "Instance not yet connected";
        case ErrorNoAnswer: return "No device answer detected";
        case ErrorLineTooLong: return "Maximal buffer length exceeded";
        case ErrorTimeout: return "Timeout during operation";
        case ErrorReadFailed: return "Reading of data failed";
        case ErrorFraming: return "Receive framing error";
        case ErrorOverrun: return "Receive Overrun Error";
        case ErrorInputOverflow: return "Receive Queue overflow";
        case ErrorParity: return "Receive Parity Error";
        case ErrorOutputFull: return "Tranceive Queue is full";
        default: return SystemErrorText(code);
    }
}

int32_t TBlockSerial::CheckResult(int32_t result) {
    // errno is read here, right after the call, before anything can change it.
    int32_t code = result == -1 ? errno : ErrorNone;
    SetError(code);
    return code;
}

void TBlockSerial::SetError(int32_t code) {
    // Every read and count records its outcome, mostly the same success over
    // and over: the text is built only when the code changes.
    if (code == lastError_) return;
    lastError_ = code;
    lastErrorText_ = GetErrorDesc(code);
}

void TBlockSerial::RaiseIfError() {
    if (!raiseExcept_ || lastError_ == ErrorNone) return;
    throw ETervaneError(lastError_, GetErrorDesc(lastError_));
}

void TBlockSerial::RaiseError(int32_t code) {
    SetError(code);
    RaiseIfError();
}

void TBlockSerial::NotifyStatus(THookSerialReason reason, const std::string& value) {
    if (onStatus_) onStatus_(*this, reason, value);
}

bool TBlockSerial::PortNotReady() {
    if (!isOpen_) {
        RaiseError(ErrorNotOpen);
        return true;
    }
    if (!ControlLinesReady()) {
        RaiseError(ErrorNoAnswer);
        return true;
    }
    return false;
}

bool TBlockSerial::ControlLinesReady() {
    if (testDsr_ && !GetDsrState()) return false;
    if (testCts_ && !GetCtsState()) return false;
    return true;
}

// TERVANE_VERSION is the project version, set by the build.
std::string TBlockSerial::VersionText() { return "Tervane " TERVANE_VERSION; }

}  // namespace tervane
