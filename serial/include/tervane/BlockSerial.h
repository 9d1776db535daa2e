// Tervane: a serial port for Linux.
//
// One TBlockSerial stands for one serial device. Its operations record their
// outcome in LastError / LastErrorText instead of returning it, and raise an
// ETervaneError only when RaiseExcept is set. Byte strings are std::string:
// any byte value, explicit length, never a terminator.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "tervane/ByteQueue.h"

namespace tervane {

class TBlockSerial;
class TStream;

// Error codes. Besides these, LastError may hold a positive errno value.
constexpr int32_t ErrorNone = 0;
constexpr int32_t ErrorLockFailed = 9990;
constexpr int32_t ErrorPortOwned = 9991;
constexpr int32_t ErrorAlreadyOpen = 9992;
constexpr int32_t ErrorBadParameter = 9993;
constexpr int32_t ErrorNotOpen = 9994;
constexpr int32_t ErrorNoAnswer = 9995;
constexpr int32_t ErrorLineTooLong = 9996;
constexpr int32_t ErrorTimeout = 9997;
constexpr int32_t ErrorReadFailed = 9998;
constexpr int32_t ErrorFraming = 9999;
constexpr int32_t ErrorOverrun = 10000;
constexpr int32_t ErrorInputOverflow = 10001;
constexpr int32_t ErrorParity = 10002;
constexpr int32_t ErrorOutputFull = 10003;

// The exception of the serial port; what() is "Communication error %d: %s".
class ETervaneError : public std::runtime_error {
public:
    ETervaneError(int32_t errorNumber, const std::string& errorText);

    int32_t ErrorNumber;
    std::string ErrorText;
};

// Why the status hook is called.
enum THookSerialReason : uint8_t {
    HR_SerialClose,  // Close ended; Value is Device
    HR_Connect,      // Open ended after the device opened; Value is Device
    HR_CanRead,      // WaitReadable found input
    HR_CanWrite,     // WaitWritable found room for output
    HR_ReadCount,    // a device read returned; Value is its result in decimal
    HR_WriteCount,   // a device write returned; Value is its result in decimal
    HR_Wait,         // the bandwidth limiter is about to sleep; Value is the milliseconds
};

// The status hook: called synchronously on the caller's thread; may be empty.
using THookSerialStatus =
    std::function<void(TBlockSerial& Sender, THookSerialReason Reason, const std::string& Value)>;

// Platform-neutral line settings, laid out as the classic 28-byte device control block.
struct TLineSettings {
    uint32_t RecordLength;
    int32_t BaudRate;
    uint32_t Flags;
    uint16_t Reserved;
    uint16_t XonLimit;
    uint16_t XoffLimit;
    uint8_t DataBits;
    uint8_t Parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t StopBits;  // 0 one, 1 one and a half, 2 two
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EventChar;
    uint16_t Reserved2;
};
static_assert(sizeof(TLineSettings) == 28);

constexpr uint32_t FlagTransparent = 0x0001;
constexpr uint32_t FlagParityEnable = 0x0002;
constexpr uint32_t FlagCtsOutFlow = 0x0004;
constexpr uint32_t FlagDtrEnable = 0x0010;
constexpr uint32_t FlagXonXoffOut = 0x0100;
constexpr uint32_t FlagXonXoffIn = 0x0200;
constexpr uint32_t FlagRtsEnable = 0x1000;
constexpr uint32_t FlagRtsHandshake = 0x2000;

// The device's terminal attributes, in the layout the Linux kernel exchanges
// them (termios2: mode words, line discipline, 19 control characters and the
// two speed words used with arbitrary rates).
struct TTermios {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
    uint32_t c_ispeed;
    uint32_t c_ospeed;
};

// Modem-line bits of ModemLines (the kernel's TIOCM values).
constexpr uint32_t ModemLineDtr = 0x002;
constexpr uint32_t ModemLineRts = 0x004;
constexpr uint32_t ModemLineCts = 0x020;
constexpr uint32_t ModemLineCarrier = 0x040;
constexpr uint32_t ModemLineRing = 0x080;
constexpr uint32_t ModemLineDsr = 0x100;

class TBlockSerial {
public:
    TBlockSerial();
    virtual ~TBlockSerial();
    TBlockSerial(const TBlockSerial&) = delete;
    TBlockSerial& operator=(const TBlockSerial&) = delete;

    // Modem lines, break, drain and discard.
    virtual void SetInputBufferSize(int32_t size);
    virtual bool GetDsrState();
    virtual void SetDtrState(bool value);
    virtual bool GetCtsState();
    virtual void SetRtsState(bool value);
    virtual bool GetCarrierState();
    virtual bool GetRingState();

    virtual void NotifyStatus(THookSerialReason reason, const std::string& value);
    virtual void ParsePortNumber(const std::string& name);
    virtual bool PortNotReady();
    virtual bool ControlLinesReady();

    // Line settings: pure conversions between the record and the attributes.
    virtual void SettingsToTermios(const TLineSettings& settings, TTermios& attributes);
    virtual void TermiosToSettings(const TTermios& attributes, TLineSettings& settings);

    virtual int32_t ReadLockOwner();
    virtual std::string LockFilePath();
    virtual void WriteLockFile(int32_t pid);

    // Bandwidth limiter shared by sending and device reads.
    virtual void ThrottleTransfer(int32_t length, int32_t limit, uint32_t& nextTick);
    virtual void SetBandwidthLimit(int32_t limit);

    virtual std::string VersionText();

    virtual void Close();
    virtual void Configure(int32_t baud, int32_t dataBits, char parity, int32_t stopBits,
                           bool softwareFlow, bool hardwareFlow);
    virtual void Open(const std::string& name);
    virtual void ApplyLineSettings();
    virtual void LoadLineSettings();

    // Sending.
    virtual int32_t WriteBuffer(const void* buffer, int32_t count);
    virtual void WriteByte(uint8_t value);
    virtual void WriteText(const std::string& text);
    virtual void WriteInt32(int32_t value);
    virtual void WriteBlock(const std::string& text);
    virtual void WriteStreamRaw(TStream& stream);
    virtual void WriteStream(TStream& stream);
    virtual void WriteStreamSwapped(TStream& stream);

    // Receiving. Every timed read is served from LineBuffer first.
    virtual int32_t ReadBuffer(void* buffer, int32_t count);
    virtual int32_t ReadBufferTimed(void* buffer, int32_t length, int32_t timeout);
    virtual std::string ReadText(int32_t length, int32_t timeout);
    virtual std::string ReadChunk(int32_t timeout);
    virtual uint8_t ReadByte(int32_t timeout);
    virtual std::string ReadUntil(int32_t timeout, const std::string& terminator);
    virtual std::string ReadLine(int32_t timeout);
    virtual int32_t ReadInt32(int32_t timeout);
    virtual std::string ReadBlock(int32_t timeout);
    virtual void ReadStreamRaw(TStream& stream, int32_t timeout);
    virtual void ReadStreamSized(TStream& stream, int32_t timeout, int32_t size);
    virtual void ReadStream(TStream& stream, int32_t timeout);
    virtual void ReadStreamSwapped(TStream& stream, int32_t timeout);
    virtual int32_t InputCount();
    virtual int32_t InputCountBuffered();
    virtual int32_t OutputCount();

    virtual void SetRtsToggle(bool value);
    virtual void Drain();
    virtual void Discard();
    virtual bool WaitReadable(int32_t timeout);
    virtual bool WaitWritable(int32_t timeout);
    virtual bool WaitReadableBuffered(int32_t timeout);
    virtual uint32_t ReadModemLines();
    virtual void SendBreak(int32_t duration);

    // Modem command dialogue (Hayes verbose result codes).
    virtual std::string ModemCommand(const std::string& command);
    virtual std::string ModemConnect(const std::string& command);

    // Error model.
    virtual int32_t CheckResult(int32_t result);
    virtual void RaiseIfError();
    virtual void SetError(int32_t code);
    virtual void RaiseError(int32_t code);

    virtual bool AcquireDeviceLock();
    virtual void ReleaseDeviceLock();

    // The text of an error code: fixed texts for 0 and 9991..10003, the
    // system's text otherwise, "Unknown Error (n)" where it has none.
    static std::string GetErrorDesc(int32_t code);

    // Published properties: each reads and writes its field directly.
    int32_t Tag() const { return tag_; }
    void SetTag(int32_t value) { tag_ = value; }
    int32_t Handle() const { return handle_; }
    void SetHandle(int32_t value) { handle_ = value; }
    std::string LineBuffer() const { return lineBuffer_.str(); }
    void SetLineBuffer(const std::string& value) { lineBuffer_.assign(value); }
    bool RaiseExcept() const { return raiseExcept_; }
    void SetRaiseExcept(bool value) { raiseExcept_ = value; }
    const THookSerialStatus& OnStatus() const { return onStatus_; }
    void SetOnStatus(THookSerialStatus value) { onStatus_ = std::move(value); }
    bool TestDSR() const { return testDsr_; }
    void SetTestDSR(bool value) { testDsr_ = value; }
    bool TestCTS() const { return testCts_; }
    void SetTestCTS(bool value) { testCts_ = value; }
    int32_t MaxLineLength() const { return maxLineLength_; }
    void SetMaxLineLength(int32_t value) { maxLineLength_ = value; }
    int32_t DeadlockTimeout() const { return deadlockTimeout_; }
    void SetDeadlockTimeout(int32_t value) { deadlockTimeout_ = value; }
    bool LinuxLock() const { return linuxLock_; }
    void SetLinuxLock(bool value) { linuxLock_ = value; }
    bool ConvertLineEnd() const { return convertLineEnd_; }
    void SetConvertLineEnd(bool value) { convertLineEnd_ = value; }
    int32_t AtTimeout() const { return atTimeout_; }
    void SetAtTimeout(int32_t value) { atTimeout_ = value; }
    bool InterPacketTimeout() const { return interPacketTimeout_; }
    void SetInterPacketTimeout(bool value) { interPacketTimeout_ = value; }

    // Read-only views of the object's state.
    bool IsOpen() const { return isOpen_; }
    const std::string& Device() const { return device_; }
    int32_t LastError() const { return lastError_; }
    const std::string& LastErrorText() const { return lastErrorText_; }
    int32_t InputBufferSize() const { return inputBufferSize_; }
    uint32_t ModemLines() const { return modemLines_; }
    bool RtsToggle() const { return rtsToggle_; }
    bool DropNextLF() const { return dropNextLf_; }
    bool DropNextCR() const { return dropNextCr_; }
    int32_t SendBandwidth() const { return sendBandwidth_; }
    uint32_t NextSendTick() const { return nextSendTick_; }
    int32_t ReceiveBandwidth() const { return receiveBandwidth_; }
    uint32_t NextReceiveTick() const { return nextReceiveTick_; }
    bool ModemResultOk() const { return modemResultOk_; }
    int32_t PortNumber() const { return portNumber_; }
    const TLineSettings& LineSettings() const { return lineSettings_; }
    const TTermios& Termios() const { return termios_; }

private:
    void SetModemLine(uint32_t line, bool value);
    bool CreateLockFile(int32_t pid);
    void AbandonOpen();
    bool WaitReady(int32_t timeout, bool forWrite);
    void ReceiveChunk(int32_t timeout);
    void ReadFromDevice(void* buffer, int32_t count, int32_t& result);
    bool NextChunk(int32_t timeout, bool firstPass);
    bool GatherCounted(size_t length, int32_t timeout);
    bool BudgetLeft(int32_t& timeout, int64_t passStart);
    std::string ReadTerminated(int32_t timeout, const std::string& terminator, bool handOutOnError);
    std::string DialogueWithModem(const std::string& command, int32_t lineTimeout, bool dialling);

    THookSerialStatus onStatus_;
    int32_t handle_ = -1;
    int32_t tag_ = 0;
    std::string device_;
    int32_t lastError_ = ErrorNone;
    std::string lastErrorText_ = "OK";
    TByteQueue lineBuffer_;
    bool raiseExcept_ = false;
    int32_t inputBufferSize_ = 4096;
    uint32_t modemLines_ = 0;
    bool rtsToggle_ = false;
    int32_t deadlockTimeout_ = 30000;
    bool isOpen_ = false;
    bool testDsr_ = false;
    bool testCts_ = false;
    bool dropNextLf_ = false;
    bool dropNextCr_ = false;
    int32_t maxLineLength_ = 0;
    bool linuxLock_ = true;
    int32_t sendBandwidth_ = 0;
    uint32_t nextSendTick_ = 0;
    int32_t receiveBandwidth_ = 0;
    uint32_t nextReceiveTick_ = 0;
    bool convertLineEnd_ = false;
    bool modemResultOk_ = false;
    int32_t atTimeout_ = 1000;
    bool interPacketTimeout_ = true;
    int32_t portNumber_ = -1;
    TLineSettings lineSettings_{};
    TTermios termios_{};
    // Monotonic instants behind NextSendTick / NextReceiveTick: the wall-clock
    // ticks jump at midnight and on clock changes, these do not.
    int64_t nextSendAt_ = 0;
    int64_t nextReceiveAt_ = 0;
};

// Milliseconds since local midnight, from the wall clock (not monotonic).
uint32_t GetTick();
// Difference of two ticks, counting a wrap of the 32-bit counter.
uint32_t TickDelta(uint32_t oldTick, uint32_t newTick);

// Reverses the byte order of a 32-bit value.
int32_t SwapBytes32(int32_t value);
// Writes every byte of text to stream at its position.
void WriteStringToStream(TStream& stream, const std::string& text);

// The serial devices under /dev, as full paths joined by ",".
std::string ListSerialPorts();

}  // namespace tervane
