// Tervane: a serial port for Linux.
//
// One TBlockSerial stands for one serial device. Its operations record their
// outcome in LastError / LastErrorText instead of returning it, and raise an
// ETervaneError only when RaiseExcept is set. Byte strings are std::string:
// any byte value, explicit length, never a terminator.
//
// The words of the comments below:
// - "records X": LastError becomes X and LastErrorText its text. "Records the
//   outcome" of a system call: ErrorNone on success, its errno on failure
//   (EBADF on a closed port, ENOTTY for modem lines on a pseudo-terminal).
// - "raises": when RaiseExcept is set and the recorded error is not
//   ErrorNone, throws ETervaneError with it.
// - "checks the port": PortNotReady runs first; on a closed port it records
//   and raises ErrorNotOpen, when TestDSR / TestCTS find a line off
//   ErrorNoAnswer, and the operation returns 0 or empty.
// - Time-outs are milliseconds; for the waits -1 means no limit and 0 a poll.
// An exception thrown by the status hook passes through the operation that
// called it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "tervane/Api.h"
#include "tervane/ByteQueue.h"
#include "tervane/Termios.h"

namespace tervane {

class TBlockSerial;
class TStream;
class TTransport;
struct LineEnd;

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
class TERVANE_API ETervaneError : public std::runtime_error {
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
using THookSerialStatus = std::function<void(TBlockSerial& Sender, THookSerialReason Reason, const std::string& Value)>;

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

// Modem-line bits of ModemLines (the kernel's TIOCM values).
constexpr uint32_t ModemLineDtr = 0x002;
constexpr uint32_t ModemLineRts = 0x004;
constexpr uint32_t ModemLineCts = 0x020;
constexpr uint32_t ModemLineCarrier = 0x040;
constexpr uint32_t ModemLineRing = 0x080;
constexpr uint32_t ModemLineDsr = 0x100;

// The kernel's RS-485 mode (TIOCSRS485): the driver switches the line
// transceiver's transmitter for each send, through RTS or the UART's own
// driver-enable output. The kernel may keep less than asked where the port
// cannot do it; Rs485 tells what it kept.
struct TRs485Settings {
    bool Enabled = false;
    bool RtsOnSend = true;           // RTS (driver-enable) level while sending: true active, false inactive
    bool RtsAfterSend = false;       // its level after sending, while the port receives
    bool ReceiveDuringSend = false;  // the receiver stays on while sending, so the port hears its own bytes
    uint32_t DelayBeforeSendMs = 0;  // from switching the transmitter on to the first bit
    uint32_t DelayAfterSendMs = 0;   // from the last bit to switching it off
    bool Termination = false;        // the port's switchable bus termination, where it has one
    bool operator==(const TRs485Settings&) const = default;
};

// What SetLowLatency made take effect, as bits.
constexpr uint32_t LowLatencySerialFlag = 0x1;  // the driver keeps ASYNC_LOW_LATENCY (TIOCSSERIAL)
constexpr uint32_t LowLatencyTimer = 0x2;       // the adapter's latency_timer in sysfs is 1 ms (FTDI)

class TERVANE_API TBlockSerial {
public:
    // A closed port with the defaults: LinuxLock and InterPacketTimeout on, AtTimeout 1000, DeadlockTimeout
    // 30000, InputBufferSize 4096, Handle and PortNumber -1, everything else off, 0 or empty.
    TBlockSerial();
    // Closes the port as Close does, which gives back the descriptor and the lock file before anything can
    // raise; throws nothing.
    virtual ~TBlockSerial();
    TBlockSerial(const TBlockSerial&) = delete;
    TBlockSerial& operator=(const TBlockSerial&) = delete;

    // Modem lines, break, drain and discard.

    // Sets InputBufferSize, a quarter of which Configure takes as the XON / XOFF limits. Records nothing.
    virtual void SetInputBufferSize(int32_t size);
    // Whether DSR is on, from ReadModemLines (which records and raises).
    virtual bool GetDsrState();
    // Switches DTR on or off: reads the lines as ReadModemLines (recorded, raised) and writes them back with
    // DTR changed. The outcome of the write is not recorded.
    virtual void SetDtrState(bool value);
    // Whether CTS is on, from ReadModemLines (which records and raises).
    virtual bool GetCtsState();
    // Switches RTS on or off, as SetDtrState does DTR.
    virtual void SetRtsState(bool value);
    // Whether the carrier detect line is on, from ReadModemLines (which records and raises).
    virtual bool GetCarrierState();
    // Whether the ring indicator is on, from ReadModemLines (which records and raises).
    virtual bool GetRingState();

    // Calls the status hook, when one is set, with this port, reason and value. Records nothing.
    virtual void NotifyStatus(THookSerialReason reason, const std::string& value);
    // Sets PortNumber from a device name: n - 1 for "COMn", n for "/dev/ttySn" (both in any case), -1 for
    // anything else. Records nothing.
    virtual void ParsePortNumber(const std::string& name);
    // The check before every transfer: true, with ErrorNotOpen or ErrorNoAnswer recorded and raised, when the
    // port is closed or ControlLinesReady is false; false otherwise.
    virtual bool PortNotReady();
    // False when TestDSR is set and DSR is off, or TestCTS is set and CTS is off; true otherwise. Those line
    // reads record and raise as ReadModemLines; a line that cannot be read counts as off.
    virtual bool ControlLinesReady();

    // Line settings: pure conversions between the record and the attributes.

    // Writes settings into attributes: raw mode, receiver on, modem status ignored (CLOCAL), hang-up on close,
    // flow control, data bits, parity (mark and space as stick parity, CMSPAR), stop bits (two for any code
    // above 0) and speed. A rate without a speed code of its own is set exactly through the speed words. Other
    // bits are kept. Touches no device, records nothing.
    virtual void SettingsToTermios(const TLineSettings& settings, TTermios& attributes);
    // Reads speed, flow control, data bits, parity and stop bits (2 or 0) from attributes into settings; other
    // fields are kept. PARENB gives FlagParityEnable; the parity code comes from CMSPAR and PARODD whether
    // PARENB is set or not: with CMSPAR, 3 (mark) when PARODD is set, else 4 (space); without it 1 (odd) or
    // 2 (even). Records nothing.
    virtual void TermiosToSettings(const TTermios& attributes, TLineSettings& settings);

    // The process number in the lock file of Device; -1 when its first line is not a number. Reads as Open does:
    // a link at the path is not followed, a pipe does not block and at most a lock file's line is read (a first
    // line longer than that gives -1). Throws std::system_error, whatever RaiseExcept says, when the file cannot
    // be opened or read. Records nothing.
    virtual int32_t ReadLockOwner();
    // The lock file of Device: "/var/lock/LCK.." followed by what comes after the first "/dev/" in Device, or by
    // all of Device when it has no "/dev/", each "/" in it replaced by "_": /dev/ttyUSB0 gives LCK..ttyUSB0,
    // /dev/serial/by-id/x LCK..serial_by-id_x and /dev/pts/3 LCK..pts_3. The name is used as given, not
    // resolved. Empty for a network port ("rfc2217://", "socket://"), which has no lock file.
    virtual std::string LockFilePath();
    // Creates the lock file of Device (exclusively, mode 0666) holding pid as "%10d\n". Does nothing when the
    // file exists or cannot be made, or when Device has a ".." part or a NUL byte; a file that could not be
    // written whole is removed. Records nothing.
    virtual void WriteLockFile(int32_t pid);

    // Bandwidth limiter shared by sending and device reads.

    // With limit above 0 (bytes per second): waits until the time the transfer before booked, reporting
    // HR_Wait with the milliseconds (rounded up) first; then books length / limit seconds for this transfer
    // and sets nextTick to their end as a tick. This object's own transfers are booked to the nanosecond on
    // the monotonic clock, each from the end of the one before (or from now, if that has passed), so short
    // transfers add up and midnight or a clock set back holds none; nextTick gets the whole milliseconds.
    // A tick handed in by hand is waited for and booked in whole milliseconds; one more than half a day ahead
    // was booked before the tick restarted at midnight and is waited for only as far as it reaches past that.
    // Records nothing.
    virtual void ThrottleTransfer(int32_t length, int32_t limit, uint32_t& nextTick);
    // Limits sending and device reads to limit bytes per second each; 0 or less lifts the limit. Records
    // nothing.
    virtual void SetBandwidthLimit(int32_t limit);

    // "Tervane " and the library version, as "Tervane 7.6.0".
    virtual std::string VersionText();

    // When a descriptor is held: discards both queues, lowers RTS and DTR, puts back what SetLowLatency changed,
    // ends exclusive mode (with Exclusive) and closes it, each step running
    // whatever the one before met. Removes the lock file this object made (whatever LinuxLock says now, and no
    // other: not when the path names another file by then), records ErrorNone and reports HR_SerialClose with
    // Device; on a closed port only the last two. In another process than the one that opened the port (a
    // forked child) it only closes that process's descriptors of the device and the lock file. A
    // device without modem lines (ENOTTY) is no failure here. With RaiseExcept, the first step that failed (a
    // device gone: EIO) is recorded instead and raised after the report: the device is given back all the same.
    virtual void Close();
    // Sets the line: reads the device's attributes (LoadLineSettings), fills LineSettings from the arguments and
    // applies it (ApplyLineSettings). baud: 0 or more, 0 hangs up; dataBits: 5 to 8; parity: 'N', 'O', 'E', 'M'
    // or 'S' in either case; stopBits: 0 one, 1 one and a half (applied as two), 2 two; softwareFlow: XON /
    // XOFF; hardwareFlow: RTS / CTS. Any other argument is recorded and raised as ErrorBadParameter, and neither
    // the device nor LineSettings is touched. Records the outcome of applying (EBADF on a closed port); raises a
    // failure of reading or applying.
    virtual void Configure(int32_t baud, int32_t dataBits, char parity, int32_t stopBits, bool softwareFlow,
                           bool hardwareFlow);
    // Opens the device name ("COMn" and "/dev/ttySn" in any case become /dev/ttyS(n-1) and /dev/ttySn) under
    // its lock file when LinuxLock is set, raises RTS and DTR and discards both queues; LineBuffer is emptied.
    // With LinuxLock it also locks the device itself (flock, as programs without lock files do) right after the
    // system open; when another process holds that, the descriptor is only closed again, untouched. Records and
    // raises ErrorAlreadyOpen (nothing changes), or ErrorPortOwned (a lock file exists, or the device is locked),
    // ErrorLockFailed (none could be made), the error of the system open, ErrorNoAnswer (TestDSR / TestCTS found
    // a line off), after each of which the port is closed, no descriptor or lock of this Open remaining.
    // Once the port is open, the line and discard steps record and raise as their operations (with RaiseExcept
    // a failure raises with the port open; Close gives it back), except that a device without modem lines (a
    // pseudo-terminal, ENOTTY) is no failure of the RTS and DTR steps. Reports HR_Connect with Device once the
    // device opened. Before the lines are raised: with LinuxLock a device another program put in exclusive mode
    // is refused as ErrorPortOwned (also for a privileged process, which the mode would let pass), RS-485
    // settings given on the closed port are applied and, with Exclusive, the device is put in exclusive mode;
    // a failure of these records and raises its error, after which the port is closed as above and no
    // HR_Connect is reported.
    // A name "rfc2217://host:port" or "socket://host:port" opens a port on another machine through a
    // serial-to-network server: the host a name, an IPv4 address or an IPv6 address in brackets ("[::1]:4000"),
    // the port 1 to 65535 (else ErrorBadParameter). It is connected to over TCP; rfc2217:// then speaks telnet
    // with COM-PORT-OPTION (RFC 2217), whose acceptance the server has 3 s to send (else ETIMEDOUT;
    // EPROTONOSUPPORT when it refuses), socket:// carries the bytes alone. A host that cannot be resolved gives
    // ENXIO, a connection that fails its error (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT after 10 s), and the port
    // stays closed. No lock file is made and LockFilePath is empty: the server guards its device. Handle is the
    // socket. Configure goes to the server as its line requests, LoadLineSettings reads the server's answers
    // (socket:// keeps what was set, 9600 8N1 at first); RTS, DTR, break and Discard become requests to the
    // server, the input lines come from its notifications; Drain waits until the server has taken what was
    // sent. socket:// has no modem lines or break (ENOTTY). The connection is new, so Open discards nothing of
    // it: a busy server's message arrives as data. A connection that ends later is a device that hung up: reads
    // hand out what came before, then reads, writes and the line operations fail with EIO; IsOpen stays true
    // until Close.
    virtual void Open(const std::string& name);
    // Converts LineSettings into Termios and hands them to the device, effective at once (output is not
    // drained, input not flushed). Records the outcome and raises a failure.
    virtual void ApplyLineSettings();
    // Reads the device's attributes into Termios and converts them into LineSettings. Records the outcome and
    // raises a failure.
    virtual void LoadLineSettings();

    // Sending.

    // Sends count bytes: checks the port, records and raises ErrorBadParameter for a negative count, keeps to
    // the send limit, and with RtsToggle raises RTS for the write (draining before it is lowered). A short or
    // interrupted write is carried on. Returns the bytes written, -1 when none could be, 0 when the checks
    // fail. Records the outcome of the write, raises a failure and reports HR_WriteCount with the result.
    virtual int32_t WriteBuffer(const void* buffer, int32_t count);
    // Sends one byte, as WriteBuffer.
    virtual void WriteByte(uint8_t value);
    // Sends every byte of text, as WriteBuffer; a text longer than 2^31 - 1 bytes is not sent
    // (ErrorBadParameter, raised).
    virtual void WriteText(const std::string& text);
    // Sends value as four bytes, least significant first, as WriteBuffer.
    virtual void WriteInt32(int32_t value);
    // Sends the length of text (as WriteInt32), then text. A text longer than 2^31 - 1 bytes is not sent
    // (ErrorBadParameter, raised). Records and raises as WriteBuffer.
    virtual void WriteBlock(const std::string& text);
    // Sends the bytes of stream from its position to its end in pieces of 8 KiB, as WriteText; stops early when
    // the stream yields nothing. When that count does not fit 32 bits nothing is sent (ErrorBadParameter,
    // raised). LastError tells the last piece.
    virtual void WriteStreamRaw(TStream& stream);
    // Sends the count of bytes from the position of stream to its end (as WriteInt32), then those bytes (as
    // WriteStreamRaw).
    virtual void WriteStream(TStream& stream);
    // As WriteStream, with the count most significant byte first.
    virtual void WriteStreamSwapped(TStream& stream);

    // Receiving. Every timed read is served from LineBuffer first: it gathers what the device holds into
    // LineBuffer, waiting up to the time-out whenever nothing is pending, and hands out from its front. Bytes
    // not handed out stay there for the next read, also when a read fails or raises, except those of a line
    // over MaxLineLength and the second half of a line end split between chunks, which no read hands out
    // (see ReadUntil). With InterPacketTimeout (the default) each wait gets the whole time-out; without it,
    // the time-out bounds the whole read. A wait that ends empty records ErrorTimeout; a failing device call
    // its error (EIO for a device gone). Every read checks the port first.

    // One device read of up to count bytes into buffer, past LineBuffer: checks the port, records and raises
    // ErrorBadParameter for a negative count, keeps to the receive limit and blocks until a byte arrives (a
    // hung-up device gives 0). Returns the result of the read (-1 on failure, 0 when the checks fail). Records
    // the outcome, raises a failure and reports HR_ReadCount with the result. Every timed read below reads the
    // device through it.
    virtual int32_t ReadBuffer(void* buffer, int32_t count);
    // Copies up to length bytes into buffer once that many have arrived or the time-out ends, and returns the
    // count copied: fewer, with ErrorTimeout recorded, when the time ran out. Raises what the waits and reads
    // record; only a used-up budget of InterPacketTimeout off is recorded without being raised.
    virtual int32_t ReadBufferTimed(void* buffer, int32_t length, int32_t timeout);
    // Exactly length bytes once they have arrived; empty with ErrorTimeout when they do not, what did arrive
    // staying in LineBuffer. Empty with ErrorNone for a length of 0 or less. Raises as ReadBufferTimed.
    virtual std::string ReadText(int32_t length, int32_t timeout);
    // All of LineBuffer when it holds anything; else what the device holds, waiting up to timeout for it (and
    // on, after bytes that all went with a dropped line or line-end half). Empty with ErrorTimeout when nothing
    // came. Records the outcome and raises a failure.
    virtual std::string ReadChunk(int32_t timeout);
    // The next byte, from LineBuffer or else a chunk as ReadChunk; 0 on failure (ErrorTimeout when nothing
    // came). Records the outcome and raises a failure.
    virtual uint8_t ReadByte(int32_t timeout);
    // The bytes before terminator, which is taken out too; gathers chunks while they keep coming. With
    // MaxLineLength (when not 0; a negative one refuses every line), a line longer than it gives empty with
    // ErrorLineTooLong once, from the read that first sees it too long, its terminator come or not (bytes
    // without one count but for a tail that may begin it). The line is dropped, never handed out: what came
    // of it at once, the rest as it arrives, by whichever timed read comes next, up to and including its
    // terminator (under conversion any line end), so reads go on with the next line as soon as it has come.
    // Discard, Open, Close and SetLineBuffer end a drop. On any other failure it returns empty and keeps the
    // bytes in LineBuffer (ErrorTimeout). With ConvertLineEnd and the terminator CR LF, any of CR, LF, CR LF
    // and LF CR ends a line, a pair split between chunks being one line end: after a line ended by a lone CR
    // (LF), an LF (CR) that arrives next goes with it (DropNextLF, DropNextCR), and any other byte ends the
    // wait for it; the four above forget it too. An empty terminator gives empty with ErrorNone. Raises a
    // failure.
    virtual std::string ReadUntil(int32_t timeout, const std::string& terminator);
    // A line ended by CR LF, through ReadUntil; empty on any failure, a line too long for MaxLineLength
    // included.
    virtual std::string ReadLine(int32_t timeout);
    // Four bytes, least significant first, as ReadText; 0 on failure, what came of them staying in LineBuffer.
    virtual int32_t ReadInt32(int32_t timeout);
    // A length field as ReadInt32 reads it, then that many bytes, taken only once all of them have arrived:
    // on failure it returns empty and the whole block so far, length field included, stays in LineBuffer for
    // a later read. The time-out is given afresh to the field and to the rest. A negative length takes the
    // field out and records ErrorBadParameter (raised). Raises as ReadText.
    virtual std::string ReadBlock(int32_t timeout);
    // Writes chunk after chunk (as ReadChunk) to stream until a chunk read fails, normally by ErrorTimeout once
    // the line is quiet: that error stays recorded and, with RaiseExcept set, is raised.
    virtual void ReadStreamRaw(TStream& stream, int32_t timeout);
    // Reads size bytes in pieces of 8 KiB, each as ReadText with the whole time-out, writing each to stream;
    // stops at the first piece that fails.
    virtual void ReadStreamSized(TStream& stream, int32_t timeout, int32_t size);
    // A count (as ReadInt32), then that many bytes into stream (as ReadStreamSized).
    virtual void ReadStream(TStream& stream, int32_t timeout);
    // As ReadStream, with the count most significant byte first.
    virtual void ReadStreamSwapped(TStream& stream, int32_t timeout);
    // The bytes waiting in the device's input queue; 0 on failure. Records the outcome and raises a failure.
    virtual int32_t InputCount();
    // The bytes in LineBuffer, or InputCount when it is empty.
    virtual int32_t InputCountBuffered();
    // Always 0: output is not counted. Records ErrorNone.
    virtual int32_t OutputCount();

    // Sets RtsToggle: WriteBuffer then raises RTS only while it sends. Records ErrorNone; switching it on
    // lowers RTS at once, as SetRtsState (recorded, raised). Switching it on while Rs485 is enabled is refused
    // with ErrorBadParameter (raised): the kernel drives RTS then.
    virtual void SetRtsToggle(bool value);
    // Waits until all output has gone out. Records the outcome and raises a failure.
    virtual void Drain();
    // Drops both device queues and LineBuffer, ends a drop of an over-long line and forgets an awaited
    // line-end half. Records the outcome and raises a failure.
    virtual void Discard();
    // Waits up to timeout for input; true when there is some. A signal does not end the wait. Records the
    // outcome (ErrorNone also when the time ran out; EIO for a device that has hung up, EBADF for a descriptor
    // that is not open), EINVAL for a time-out below -1, ErrorNotOpen for a wait without limit on a closed
    // port; raises a failure. Reports HR_CanRead when true.
    virtual bool WaitReadable(int32_t timeout);
    // As WaitReadable, for room for output; reports HR_CanWrite when true.
    virtual bool WaitWritable(int32_t timeout);
    // True at once when LineBuffer holds bytes, else as WaitReadable.
    virtual bool WaitReadableBuffered(int32_t timeout);
    // Reads the modem lines into ModemLines (ModemLine* bits) and returns them; 0 on failure. Records the
    // outcome and raises a failure.
    virtual uint32_t ReadModemLines();
    // The device's break request with duration as its argument: 0 sends a break of 0.25 to 0.5 seconds; on
    // Linux any other value only drains the output. Records the outcome and never raises.
    virtual void SendBreak(int32_t duration);

    // RS-485, low latency and exclusive access.

    // Sets the RS-485 settings. On a closed port they are kept for Open, which applies them right after the
    // device lock, before it raises RTS and DTR; records ErrorNone. On an open port they are handed to the
    // device at once (TIOCSRS485) and read back (TIOCGRS485) into Rs485. A device without RS-485 (a
    // pseudo-terminal, most USB adapters: ENOTTY) or settings it refuses (EINVAL) leave the device and Rs485
    // as they were. Enabled while RtsToggle is on is refused with ErrorBadParameter: one of the two drives RTS.
    // Records the outcome and raises a failure. The kernel keeps the mode after Close.
    virtual void SetRs485(const TRs485Settings& settings);
    // Switches the driver to low latency on an open port: sets ASYNC_LOW_LATENCY (TIOCGSERIAL, TIOCSSERIAL)
    // and counts it when read back; when the adapter's sysfs device has a latency_timer (FTDI), writes 1 there.
    // Returns what took effect (LowLatency* bits; also kept in LowLatency); Close puts back what it changed.
    // When neither took effect it returns 0, records the failure (ENOTTY on a pseudo-terminal, the error of
    // writing latency_timer when there is one, e.g. EACCES) and raises it; nothing is changed. Checks only that
    // the port is open (ErrorNotOpen).
    virtual uint32_t SetLowLatency();
    // Sets Exclusive. With it, the device is in exclusive mode (TIOCEXCL) from Open, right after the device
    // lock, to Close, which ends it (TIOCNXCL): any other open(2) of it fails with EBUSY, but for a privileged
    // process. On an open port the mode is switched at once. Records the outcome and raises a failure.
    virtual void SetExclusive(bool value);

    // Modem command dialogue (Hayes verbose result codes).

    // Sends command and CR, then reads lines (as ReadLine, each within AtTimeout, any line end taken) up to
    // "OK", "ERROR" or a failure. Returns them, each ended by CR LF, the echo of the command left out;
    // ModemResultOk tells whether the reply was OK. Records and raises as WriteText and ReadLine (ErrorTimeout
    // when a line does not come). ConvertLineEnd is restored on every way out.
    virtual std::string ModemCommand(const std::string& command);
    // Dials: as ModemCommand, with 90 times AtTimeout for each line, up to a line starting with "CONNECT"
    // (ModemResultOk true), "NO CARRIER", "ERROR", "BUSY" or "NO DIALTONE".
    virtual std::string ModemConnect(const std::string& command);

    // Error model.

    // Records the outcome of a system call's result: errno for -1, ErrorNone otherwise; returns the code
    // recorded. Does not raise.
    virtual int32_t CheckResult(int32_t result);
    // Raises the recorded error: throws ETervaneError with it when RaiseExcept is set and it is not ErrorNone.
    virtual void RaiseIfError();
    // Records code with its text (GetErrorDesc). Does not raise.
    virtual void SetError(int32_t code);
    // Records code and raises it.
    virtual void RaiseError(int32_t code);

    // Takes the lock file of Device: makes /var/lock (mode 1777) when it is missing, then the file with this
    // process's number, and holds flock on it until it is given back. False when the file exists, cannot be
    // made, or Device has a ".." part or a NUL byte. With RemoveStaleLock, a file holding the number of a
    // process that does not exist (blanks, digits and a newline, or the digits alone) is removed, if its flock
    // can be taken, it still holds that number when read again just before and the path still names it, and
    // the file is made once more; a live owner, a held flock, any other content or a failed removal keep it.
    // Records nothing.
    virtual bool AcquireDeviceLock();
    // Gives back the lock file this object holds: removes it when the path still names it (Close gives it back
    // too). Another process's lock file is never removed. Records nothing.
    virtual void ReleaseDeviceLock();

    // The text of an error code: fixed texts for 0 and 9991..10003, the
    // system's text otherwise, "Unknown Error (n)" where it has none.
    static std::string GetErrorDesc(int32_t code);

    // Published properties: each reads and writes its field directly.
    // Tag: free for the user. Handle: the device descriptor (a network port's socket), -1 when none.
    // LineBuffer: received bytes not handed out yet; setting it ends a drop
    // and forgets an awaited line-end half. TestDSR / TestCTS: a transfer
    // needs DSR / CTS on (ErrorNoAnswer otherwise). MaxLineLength: the
    // longest line ReadUntil hands out, 0 for no limit, below 0 none at all
    // (see ReadUntil). DeadlockTimeout:
    // stored only. LinuxLock: Open takes a lock file in /var/lock and locks
    // the device. RemoveStaleLock: Open removes a lock file whose process has
    // ended (see AcquireDeviceLock).
    // ConvertLineEnd: CR, LF and both end a line in ReadLine. AtTimeout: the
    // modem dialogue's wait for each line. InterPacketTimeout: a read's
    // time-out bounds each wait for data (true) or the whole read (false).
    int32_t Tag() const { return tag_; }
    void SetTag(int32_t value) { tag_ = value; }
    int32_t Handle() const { return handle_; }
    void SetHandle(int32_t value) { handle_ = value; }
    std::string LineBuffer() const { return lineBuffer_.str(); }
    void SetLineBuffer(const std::string& value) {
        lineBuffer_.assign(value);
        ForgetLineState();
    }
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
    bool RemoveStaleLock() const { return removeStaleLock_; }
    void SetRemoveStaleLock(bool value) { removeStaleLock_ = value; }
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
    int32_t SendBandwidth() const { return sending_.bandwidth; }
    uint32_t NextSendTick() const { return sending_.nextTick; }
    int32_t ReceiveBandwidth() const { return receiving_.bandwidth; }
    uint32_t NextReceiveTick() const { return receiving_.nextTick; }
    bool ModemResultOk() const { return modemResultOk_; }
    int32_t PortNumber() const { return portNumber_; }
    const TLineSettings& LineSettings() const { return lineSettings_; }
    const TTermios& Termios() const { return termios_; }
    // The RS-485 settings: those given, and on an open port those the kernel kept.
    const TRs485Settings& Rs485() const { return rs485_; }
    // What SetLowLatency made take effect (LowLatency* bits); 0 once the port is closed.
    uint32_t LowLatency() const { return lowLatency_; }
    bool Exclusive() const { return exclusive_; }

private:
    // Which readiness a wait is for.
    enum class Readiness { Readable, Writable };
    // The first pass of a gathering read works on what LineBuffer already holds.
    enum class Pass { First, Later };
    // A dialling dialogue waits longer and knows the connect results.
    enum class Dialogue { Command, Dial };

    // The bandwidth limiter of one direction.
    struct Limiter {
        int32_t bandwidth = 0;  // bytes per second; 0 or less: no limit
        uint32_t nextTick = 0;  // the tick the last transfer booked
        // That booking's end to the nanosecond on the monotonic clock.
        int64_t bookedEnd = 0;
    };

    // A lock file this object made. While held, a descriptor of it holds
    // flock on it, which tells other processes of this library that its owner
    // lives; its device and inode, kept from its making, tell whether the path
    // still names it, so that a file another process put there is never
    // removed for it.
    class HeldLock {
    public:
        HeldLock() = default;
        // Removes the file when the path still names it (reset).
        ~HeldLock();
        HeldLock(HeldLock&& other) noexcept;
        HeldLock& operator=(HeldLock&& other) noexcept;

        // Makes the file at path (exclusively, mode 0666) holding pid as "%10d\n" and holds it: 0, or the errno of
        // the step that failed (EEXIST: a file is there), after which no file of this call remains.
        int make(const std::string& path, int32_t pid);
        // Removes the file when the path still names it, then lets go of it.
        void reset();
        // Lets go of the file and leaves it in place (this process's descriptor is closed).
        void letGo();

    private:
        std::string path_;  // empty when nothing is held
        uint64_t device_ = 0;
        uint64_t inode_ = 0;
        int32_t fd_ = -1;
    };

    // Writes the modem lines with line switched as value, after reading them; returns the outcome of the write
    // (ErrorNone or its errno), which is not recorded.
    int32_t SetModemLine(uint32_t line, bool value);
    bool WaitReady(int32_t timeout, Readiness readiness);
    void Throttle(int32_t length, Limiter& limiter);
    void HoldBack(int64_t ns);
    // After a transfer's throttle: true, with ECANCELED recorded and raised, when a cancel ended its hold-back.
    bool CancelledHoldingBack();
    // Up to count bytes into buffer: from LineBuffer when it holds any, else what the device holds, waiting up
    // to timeout for it, as ReadChunk. Returns the count; records the outcome and raises a failure.
    int32_t ReadSome(char* buffer, int32_t count, int32_t timeout);
    // Reads what the device holds into LineBuffer, waiting up to timeout when nothing is pending, or first
    // when waitFirst; true when the device gave bytes (all of which may have been skipped).
    bool ReceiveChunk(int32_t timeout, bool waitFirst);
    // The count of bytes at the front of fresh, just read, that belong to a line being dropped or to the
    // second half of a line end already taken; ends both waits as far as fresh tells.
    size_t SkipDropped(std::string_view fresh);
    // After a line ended by a lone CR (LF) under conversion, the LF (CR) that may follow is awaited.
    void AwaitOtherHalf(char first);
    // Forgets a line being dropped and an awaited half of a line end, as a LineBuffer set anew needs.
    void ForgetLineState();
    // The next chunk of a gathering read, in LineBuffer: the first pass works on what LineBuffer already
    // holds, as a chunk read would; false when the read failed. Inline, as most lines of a burst need no read.
    bool NextChunk(int32_t timeout, Pass pass) {
        if (pass == Pass::First && !lineBuffer_.empty()) {
            receiveWaited_ = false;
            return true;
        }
        return ReceiveNextChunk(timeout, pass);
    }
    // Checks the port and reads a chunk into LineBuffer (ReceiveChunk); false when that failed.
    bool ReceiveNextChunk(int32_t timeout, Pass pass);
    bool GatherCounted(size_t length, int32_t timeout);
    // ReadUntil's passes for a line end not yet in LineBuffer, which data shows as already searched: each
    // reads a chunk and searches what it added. Returns the line end found, none when the read ended
    // without one; data is then LineBuffer as the last pass saw it.
    LineEnd GatherLineEnd(int32_t timeout, std::string_view terminator, bool convert, std::string_view& data);
    bool BudgetLeft(int32_t& timeout, int64_t passStart);
    bool LongerThanAllowed(size_t length) const {
        return maxLineLength_ != 0 && int64_t{maxLineLength_} < static_cast<int64_t>(length);
    }
    // No status hook is set and the object is of this class, not a subclass: no code but this class's own
    // runs during an operation, and nothing sees the steps between its system calls.
    // PortNotReady, with its checks made here where they are this class's own: a port of the modern
    // interface never waits for control lines, so only whether it is open counts; an open port of this
    // class itself that waits for no control line is ready. Every read and send checks the port this way,
    // once a line or a chunk.
    bool NotReady() {
        if (cancelFd_ >= 0) {
            if (!isOpen_) RaiseError(ErrorNotOpen);
            return !isOpen_;
        }
        if (isOpen_ && !testDsr_ && !testCts_ && typeid(*this) == typeid(TBlockSerial)) return false;
        return PortNotReady();
    }
    bool OnlyOwnCodeRuns() const { return !onStatus_ && typeid(*this) == typeid(TBlockSerial); }
    // A chunk read may read into LineBuffer's own storage: LineBuffer is empty and nothing else can touch it.
    bool ReadsInPlace() const { return lineBuffer_.empty() && OnlyOwnCodeRuns(); }
    std::string DialogueWithModem(const std::string& command, int32_t lineTimeout, Dialogue dialogue);
    // Open's first step: takes the lock file (with LinuxLock) and the device. False when either is refused, which
    // is raised; true otherwise, the port then open when the device's lines are ready and else both given back.
    bool TakeLockAndDevice();
    // Open's first step for a network port: connects to the server (and negotiates RFC 2217). False when that
    // failed, which is raised; true otherwise, the port then open when its lines are ready.
    bool TakeConnection();
    // Holds fd, which it owns, as the open port with lock when the lines are ready (TestDSR, TestCTS); else, or
    // when the line test throws, gives fd, lock and the transport back.
    void Hold(int fd, HeldLock& lock);
    // What the device operations go through: the network connection, or else the local device.
    TTransport& Link();
    // Open's last step: raises the own lines and discards on a port that opened, records ErrorNoAnswer on one that
    // did not, then raises what is recorded and reports HR_Connect.
    void FinishOpen();
    // Open's step between the two on a port that opened: the exclusive-mode refusal, the RS-485 settings and
    // exclusive mode (see Open). False, with the device and lock given back and the failure raised, when one fails.
    bool SetUpDevice();
    // Hands rs485_ to the device and reads back what it kept into rs485_: 0, or the errno of the call that failed.
    int32_t ApplyRs485();
    // Puts back the latency timer and the serial flag SetLowLatency changed; records the outcome and raises a
    // failure, as a step of Close.
    void RestoreLatency();
    // Holding the device: what Open took is given back by GiveBack alone.
    void SwitchOwnLine(void (TBlockSerial::*setLine)(bool), bool value);
    bool TakenByThisProcess();
    void GiveBack(bool takenHere);

    // Whether Configure takes these arguments.
    static bool LineArgumentsValid(int32_t baud, int32_t dataBits, char parity, int32_t stopBits);

    // The modern interface drives this object, with a cancel event of its own.
    friend class Port;

    // The device and what this object holds of it.
    std::string device_;
    int32_t portNumber_ = -1;
    int32_t handle_ = -1;
    // The connection of a network port, which its device operations go through; empty for a local device.
    std::unique_ptr<TTransport> transport_;
    bool isOpen_ = false;
    bool linuxLock_ = true;
    bool removeStaleLock_ = false;
    HeldLock lock_;  // the lock file this object made and holds
    // The process that took the device or its lock, 0 when none: in any other
    // (a forked child) Close only closes that process's descriptors.
    int32_t takenBy_ = 0;
    int32_t lockRefusal_ = ErrorLockFailed;  // why AcquireDeviceLock last said no

    // Outcomes and the user's hook.
    int32_t lastError_ = ErrorNone;
    std::string lastErrorText_ = "OK";
    bool raiseExcept_ = false;
    THookSerialStatus onStatus_;
    int32_t tag_ = 0;

    // The line and its modem lines.
    TLineSettings lineSettings_{};
    TTermios termios_{};
    uint32_t modemLines_ = 0;
    bool rtsToggle_ = false;
    bool testDsr_ = false;
    bool testCts_ = false;

    // RS-485, low latency and exclusive access.
    TRs485Settings rs485_{};
    bool rs485Given_ = false;  // SetRs485 was called: Open applies rs485_
    bool exclusive_ = false;
    uint32_t lowLatency_ = 0;
    // What SetLowLatency changed, for Close to put back: the latency_timer
    // file and its old text (empty when unchanged), and the serial flag.
    std::string latencyTimerPath_;
    std::string latencyTimerOld_;
    bool lowLatencyFlagSet_ = false;

    // Pacing: one limiter a direction, and the one of the transfer under way,
    // whose booking guards ThrottleTransfer's wait (none when a caller throttles by hand).
    Limiter sending_;
    Limiter receiving_;
    Limiter* throttling_ = nullptr;

    // Cancellation, for a port driven by the modern interface: every wait also
    // watches this event (-1: none), and ends with ECANCELED when it is raised;
    // a hold-back it ended is remembered until the transfer sees it. Such a
    // port's descriptor is non-blocking, so that a write waits for room in a
    // wait that the event can end.
    int32_t cancelFd_ = -1;
    bool cancelledHoldingBack_ = false;

    // Receiving.
    TByteQueue lineBuffer_;
    // The result of the last device read, known before its status report can raise.
    int32_t readResult_ = 0;
    // The last pass of a gathering read found nothing pending and waited.
    bool receiveWaited_ = false;
    // Where only this class's code runs, receives of a reader ahead of the
    // device wait before asking for the count, which would find nothing: a
    // run of aheadRun_ receives, of which aheadLeft_ are still to come. Each
    // run ends with a receive that asks first, which finds out whether the
    // reader is still ahead. The runs lengthen up to MaxAheadRun, so that a
    // reader that stays ahead seldom asks in vain, and one that falls behind
    // pays for at most that many waits.
    static constexpr int32_t MaxAheadRun = 64;
    int32_t aheadRun_ = 0;
    int32_t aheadLeft_ = 0;
    int32_t inputBufferSize_ = 4096;
    int32_t maxLineLength_ = 0;
    bool convertLineEnd_ = false;
    // The second half of a line end whose first half ended a line: the next
    // byte to arrive is dropped when it is that half.
    bool dropNextLf_ = false;
    bool dropNextCr_ = false;
    // A line over MaxLineLength is dropped as it arrives, up to its line end:
    // any line end, or dropTerminator_, of which the last bytes dropped were
    // the first dropMatched_.
    bool dropping_ = false;
    bool dropAnyLineEnd_ = false;
    std::string dropTerminator_;
    size_t dropMatched_ = 0;
    bool interPacketTimeout_ = true;
    int32_t deadlockTimeout_ = 30000;

    // The modem dialogue.
    int32_t atTimeout_ = 1000;
    bool modemResultOk_ = false;
};

// Milliseconds since local midnight, from the wall clock (not monotonic).
TERVANE_API uint32_t GetTick();
// Difference of two ticks, counting a wrap of the 32-bit counter.
TERVANE_API uint32_t TickDelta(uint32_t oldTick, uint32_t newTick);

// Reverses the byte order of a 32-bit value.
TERVANE_API int32_t SwapBytes32(int32_t value);
// Writes every byte of text to stream at its position.
TERVANE_API void WriteStringToStream(TStream& stream, const std::string& text);

// The serial devices under /dev, as full paths joined by ",".
TERVANE_API std::string ListSerialPorts();

}  // namespace tervane
