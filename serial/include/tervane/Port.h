/// @file
/// Tervane's modern interface: a serial port as a move-only object, errors as
/// std::error_code, time as std::chrono, bytes as spans, and cancellation.
///
/// Every operation that can fail comes in two forms, as in std::filesystem:
/// one throws std::system_error, the other takes a std::error_code& that it
/// sets (cleared on success) and throws no std::system_error (std::bad_alloc
/// can still pass through the forms that return bytes). System errors are in
/// std::system_category(); Tervane's own conditions are in
/// tervane::error_category() and compare equal to the matching std::errc
/// where one exists:
///
///     if (ec == std::errc::timed_out) ...            // tervane::errc::timed_out
///     if (ec == std::errc::operation_canceled) ...   // tervane::errc::cancelled
///
/// Thread rule: cancel() may be called from any thread and from a signal
/// handler. Every other operation of one Port belongs to one thread at a time.
/// Moving or destroying a Port while another thread may still call its
/// cancel() is the caller's race, as with any object.
///
/// A Port is built on the same machinery as TBlockSerial (line assembly, locks,
/// settings, the system calls): the two behave alike in everything they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "tervane/Api.h"
#include "tervane/SerialPorts.h"

namespace tervane {

class TBlockSerial;

/// Tervane's own error conditions, in tervane::error_category(). The values
/// are those TBlockSerial records in LastError, so that one table of texts
/// serves both interfaces.
enum class errc : int {
    lock_failed = 9990,      ///< no lock file could be made
    port_owned = 9991,       ///< another program holds the device; == std::errc::device_or_resource_busy
    already_open = 9992,     ///< the port is open already
    bad_parameter = 9993,    ///< an argument out of range; == std::errc::invalid_argument
    not_open = 9994,         ///< the port is not open; == std::errc::bad_file_descriptor
    no_answer = 9995,        ///< a control line the port waits for is off
    line_too_long = 9996,    ///< a line over the limit, dropped; == std::errc::message_size
    timed_out = 9997,        ///< nothing, or not enough, came in time; == std::errc::timed_out
    read_failed = 9998,      ///< a read failed
    framing = 9999,          ///< a framing error
    overrun = 10000,         ///< the receiver overran
    input_overflow = 10001,  ///< the input queue overflowed
    parity = 10002,          ///< a parity error
    output_full = 10003,     ///< the output queue is full; == std::errc::no_buffer_space
    cancelled = 10004,       ///< ended by cancel(); == std::errc::operation_canceled
};

/// The category of tervane::errc; its name is "tervane".
TERVANE_API const std::error_category& error_category() noexcept;

/// Makes a std::error_code of tervane::error_category().
inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), error_category()}; }

/// Parity of each character.
enum class parity : std::uint8_t { none, odd, even, mark, space };
/// Stop bits after each character (one and a half is applied as two).
enum class stop_bits : std::uint8_t { one, one_and_half, two };
/// Flow control: none, XON / XOFF (software) or RTS / CTS (hardware).
enum class flow_control : std::uint8_t { none, software, hardware };

/// The line settings: 115200 8N1 without flow control unless given.
///
///     tervane::port_settings s{.baud = 9600, .parity = tervane::parity::even};
struct port_settings {
    std::uint32_t baud = 115200;  ///< bits per second; any rate the driver takes, 0 hangs up
    std::uint8_t data_bits = 8;   ///< 5 to 8
    tervane::parity parity = tervane::parity::none;
    tervane::stop_bits stop_bits = tervane::stop_bits::one;
    flow_control flow = flow_control::none;

    friend bool operator==(const port_settings&, const port_settings&) = default;
};

/// The kernel's RS-485 mode: the driver switches the line transceiver's
/// transmitter for each send, through RTS or the UART's own driver-enable
/// output. The kernel may keep less than asked where the port cannot do it.
struct rs485_settings {
    bool enabled = true;
    bool rts_on_send = true;                         ///< RTS (driver-enable) level while sending: true active
    bool rts_after_send = false;                     ///< its level after sending, while the port receives
    bool receive_during_send = false;                ///< the receiver stays on: the port hears its own bytes
    std::chrono::milliseconds delay_before_send{0};  ///< transmitter on to the first bit
    std::chrono::milliseconds delay_after_send{0};   ///< last bit to transmitter off
    bool termination = false;                        ///< the port's switchable bus termination, where it has one

    friend bool operator==(const rs485_settings&, const rs485_settings&) = default;
};

/// Which way of asking the driver for low latency took effect.
struct low_latency_modes {
    bool serial_flag = false;    ///< the driver keeps ASYNC_LOW_LATENCY
    bool latency_timer = false;  ///< the adapter's latency_timer is 1 ms (FTDI), put back on close

    friend bool operator==(const low_latency_modes&, const low_latency_modes&) = default;
};

/// How a port is taken, how long a line may be, and the line driver's modes.
struct open_options {
    /// Take the device's lock file in /var/lock and lock the device itself
    /// (flock), so that other programs keep off while the port is open.
    bool lock = true;
    /// Remove a lock file whose process has ended, then take it.
    bool remove_stale_lock = false;
    /// The longest line read_until and read_line hand out; 0 for no limit.
    /// A longer one gives errc::line_too_long and is dropped up to its end.
    std::size_t max_line_length = 0;
    /// Exclusive mode (TIOCEXCL) from right after the lock to close: any
    /// other open(2) of the device fails with EBUSY, but a privileged one.
    bool exclusive = false;
    /// The kernel's RS-485 mode, applied right after the lock, before RTS and
    /// DTR are raised, so that an RTS-driven transceiver is never keyed by the
    /// opening. A device without it (every pseudo-terminal, most USB
    /// adapters) fails the open with ENOTTY.
    std::optional<rs485_settings> rs485{};
    /// Ask the driver for low latency (see set_low_latency); a device that
    /// has neither way fails the open.
    bool low_latency = false;
};

/// The modem lines as one value: the two this side drives, the four it reads.
struct line_states {
    bool rts = false;
    bool dtr = false;
    bool cts = false;
    bool dsr = false;
    bool ring = false;
    bool carrier = false;

    friend bool operator==(const line_states&, const line_states&) = default;
};

/// What ends a line for read_line.
enum class line_end : std::uint8_t {
    crlf,  ///< CR LF only
    any,   ///< CR, LF, CR LF or LF CR, a pair split between reads being one line end
};

/// A time-out: any std::chrono duration converts to it; negative ones are
/// treated as zero, which takes only what has arrived.
using timeout = std::chrono::nanoseconds;
/// No time limit: the call waits until it is served, fails or is cancelled.
inline constexpr timeout no_timeout = timeout::max();

class Port;

/// Waits until at least one of ports is readable (bytes already gathered by a
/// read count as readable, as does a device that hung up, whose next read
/// reports it) or the time-out ends, and returns the indices of the readable
/// ones in order; empty when the time ran out, which is no error.
/// Errors: errc::not_open for a closed port in the list, errc::cancelled when
/// cancel() was called on any of the ports (that cancel is used up), a system
/// error of the wait. A cancel of any port ends the wait, and every cancel
/// whose event the wait saw is used up. The ports belong to the calling thread
/// for the wait.
TERVANE_API std::vector<std::size_t> wait_any(std::span<Port* const> ports, timeout limit);
/// As wait_any, reporting the error in ec.
TERVANE_API std::vector<std::size_t> wait_any(std::span<Port* const> ports, timeout limit, std::error_code& ec);
/// As wait_any, over a list written in place: wait_any({&a, &b}, 1s).
inline std::vector<std::size_t> wait_any(std::initializer_list<Port*> ports, timeout limit) {
    return wait_any(std::span<Port* const>(ports.begin(), ports.size()), limit);
}
inline std::vector<std::size_t> wait_any(std::initializer_list<Port*> ports, timeout limit, std::error_code& ec) {
    return wait_any(std::span<Port* const>(ports.begin(), ports.size()), limit, ec);
}

/// The library's version, as "7.6.0".
TERVANE_API std::string_view version() noexcept;

/// The serial devices under /dev with what the kernel tells about each (see
/// TSerialPortDetails). No device is opened.
TERVANE_API std::vector<TSerialPortDetails> list_ports();

/// An open serial port, or none (a default-made or moved-from Port, or one
/// that failed to open). Move-only; closes the port on destruction.
///
///     auto port = tervane::Port::open("/dev/ttyUSB0", {.baud = 9600});
///     port.write("AT\r\n");
///     std::string reply = port.read_line(std::chrono::seconds(1));
class TERVANE_API Port {
public:
    /// A Port that holds no device.
    Port() noexcept;
    /// Closes the port, as close(), ignoring its outcome.
    ~Port();
    Port(Port&& other) noexcept;
    /// Closes this port first, as the destructor does.
    Port& operator=(Port&& other) noexcept;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    /// Opens path under its lock (see open_options) and applies settings.
    /// "COMn" and "/dev/ttySn" name /dev/ttyS(n-1) and /dev/ttySn. The port
    /// raises RTS and DTR and starts with both queues empty.
    /// Errors: errc::port_owned, errc::lock_failed, the system's error of
    /// opening (ENOENT, EACCES, ...), errc::bad_parameter for settings out of
    /// range, the error of applying them; on any of them nothing stays open.
    /// @throws std::system_error
    static Port open(const std::string& path, const port_settings& settings = {}, const open_options& options = {});
    /// As open, reporting the error in ec and returning a Port that holds nothing.
    static Port open(const std::string& path, std::error_code& ec);
    static Port open(const std::string& path, const port_settings& settings, std::error_code& ec);
    static Port open(const std::string& path, const port_settings& settings, const open_options& options,
                     std::error_code& ec);

    /// Whether the port holds a device.
    [[nodiscard]] bool is_open() const noexcept;
    /// The device name given to open, kept after close(); empty for a Port
    /// that never opened one.
    [[nodiscard]] const std::string& path() const noexcept;
    /// The device's descriptor for an event loop (poll, epoll, g_unix_fd_add),
    /// -1 when none. Bytes a read gathered but did not hand out are not on it:
    /// available() counts them. Reading or closing it directly is not supported.
    [[nodiscard]] int native_handle() const noexcept;

    /// Discards both queues, lowers RTS and DTR, closes the device and gives
    /// back its lock. The device is given back whatever a step meets; the first
    /// failure (EIO for a device gone) is reported. Closing a closed port does
    /// nothing. The Port can still be cancelled and moved; its operations then
    /// report errc::not_open.
    /// @throws std::system_error
    void close();
    void close(std::error_code& ec);

    /// Applies new line settings at once. Errors: errc::bad_parameter (nothing
    /// changed), errc::not_open, the system's error.
    /// @throws std::system_error
    void apply(const port_settings& settings);
    void apply(const port_settings& settings, std::error_code& ec);
    /// The settings as the device has them now.
    /// @throws std::system_error
    [[nodiscard]] port_settings settings();
    [[nodiscard]] port_settings settings(std::error_code& ec);

    /// Reads what has arrived into buffer, at most its size, waiting up to
    /// limit when nothing has. Returns the count read (0 for an empty buffer).
    /// Errors: errc::timed_out when nothing came, errc::cancelled, errc::not_open,
    /// EIO for a device that hung up.
    /// @throws std::system_error
    std::size_t read_some(std::span<std::byte> buffer, timeout limit = no_timeout);
    std::size_t read_some(std::span<std::byte> buffer, timeout limit, std::error_code& ec);
    /// Exactly count bytes once they have all arrived within limit. On a
    /// failure nothing is taken: what came stays for the next read.
    /// Errors: as read_some; errc::bad_parameter for a count over 2^31 - 1.
    /// @throws std::system_error
    std::string read_exact(std::size_t count, timeout limit = no_timeout);
    std::string read_exact(std::size_t count, timeout limit, std::error_code& ec);
    /// The bytes before delimiter, which is taken out too, within limit. On a
    /// failure the bytes stay for the next read, except those of a line over
    /// max_line_length (errc::line_too_long), which is dropped up to its
    /// delimiter. An empty delimiter gives an empty string and no error.
    /// Errors: as read_some; errc::line_too_long.
    /// @throws std::system_error
    std::string read_until(std::string_view delimiter, timeout limit = no_timeout);
    std::string read_until(std::string_view delimiter, timeout limit, std::error_code& ec);
    /// A line without its line end (see line_end), as read_until.
    /// @throws std::system_error
    std::string read_line(timeout limit = no_timeout, line_end end = line_end::crlf);
    std::string read_line(timeout limit, line_end end, std::error_code& ec);
    std::string read_line(timeout limit, std::error_code& ec) { return read_line(limit, line_end::crlf, ec); }
    /// The bytes that a read would get at once: those gathered and not handed
    /// out yet, or else those waiting in the device's input queue.
    /// @throws std::system_error
    [[nodiscard]] std::size_t available();
    [[nodiscard]] std::size_t available(std::error_code& ec);
    /// Waits until a read would get bytes at once, or limit ends: true when it
    /// would, false when the time ran out (no error).
    /// Errors: errc::cancelled, errc::not_open, EIO for a device that hung up.
    /// @throws std::system_error
    bool wait_readable(timeout limit);
    bool wait_readable(timeout limit, std::error_code& ec);

    /// Writes all of data, waiting for room in the output queue as needed and
    /// keeping to the bandwidth limit. Errors: errc::cancelled (some of data
    /// may have gone out), errc::not_open, the system's error (EIO for a
    /// device gone).
    /// @throws std::system_error
    void write(std::span<const std::byte> data);
    void write(std::span<const std::byte> data, std::error_code& ec);
    void write(std::string_view data);
    void write(std::string_view data, std::error_code& ec);
    /// Waits until all output has gone out on the line. The kernel's drain
    /// cannot be woken: cancel() does not end it.
    /// @throws std::system_error
    void drain();
    void drain(std::error_code& ec);
    /// Drops both device queues and what a read gathered and did not hand out.
    /// @throws std::system_error
    void discard();
    void discard(std::error_code& ec);

    /// All modem lines at once. A pseudo-terminal has none (ENOTTY).
    /// @throws std::system_error
    [[nodiscard]] line_states modem_lines();
    [[nodiscard]] line_states modem_lines(std::error_code& ec);
    /// Switches RTS or DTR, leaving the other line as it is.
    /// @throws std::system_error
    void set_rts(bool on);
    void set_rts(bool on, std::error_code& ec);
    void set_dtr(bool on);
    void set_dtr(bool on, std::error_code& ec);
    /// Sends a break of 0.25 to 0.5 seconds.
    /// @throws std::system_error
    void send_break();
    void send_break(std::error_code& ec);

    /// Hands RS-485 settings to the device at once and returns what the kernel
    /// kept (after a failure, what it had). Errors: ENOTTY for a device without RS-485, EINVAL for settings
    /// it refuses (nothing changed either way). The kernel keeps the mode
    /// after close.
    /// @throws std::system_error
    rs485_settings set_rs485(const rs485_settings& settings);
    rs485_settings set_rs485(const rs485_settings& settings, std::error_code& ec);
    /// Asks the driver for low latency: ASYNC_LOW_LATENCY where the driver
    /// keeps it, and an FTDI adapter's latency_timer at 1 ms; close puts back
    /// what changed. Errors, when neither took effect (nothing changed): ENOTTY
    /// (a pseudo-terminal), the error of writing latency_timer (EACCES).
    /// @throws std::system_error
    low_latency_modes set_low_latency();
    low_latency_modes set_low_latency(std::error_code& ec);
    /// Switches exclusive mode (see open_options::exclusive) at once.
    /// @throws std::system_error
    void set_exclusive(bool on);
    void set_exclusive(bool on, std::error_code& ec);

    /// Limits reads from the device and writes each to bytes_per_second; 0
    /// lifts the limit. The limiter's sleep ends at cancel().
    void set_bandwidth_limit(std::uint32_t bytes_per_second) noexcept;
    /// Sets the longest line read_until and read_line hand out (see
    /// open_options::max_line_length). Errors: errc::bad_parameter for more
    /// than 2^31 - 1, errc::not_open for a Port that holds nothing.
    /// @throws std::system_error
    void set_max_line_length(std::size_t length);
    void set_max_line_length(std::size_t length, std::error_code& ec);

    /// Ends the blocking call of this port in another thread (a read, a
    /// readiness wait, wait_any, a write waiting for room, the bandwidth
    /// limiter's sleep) with errc::cancelled. When none is under way, the
    /// port's next call that could block ends so at once, without waiting or
    /// reading; one cancellation ends one call. Async-signal-safe; does nothing
    /// on a Port that holds no device. drain() is not ended by it.
    void cancel() noexcept;

private:
    struct State;
    explicit Port(std::unique_ptr<State> state) noexcept;
    friend std::vector<std::size_t> wait_any(std::span<Port* const>, timeout, std::error_code&);

    std::unique_ptr<State> state_;
};

}  // namespace tervane

template <>
struct std::is_error_code_enum<tervane::errc> : std::true_type {};
