// The modern interface: each operation drives a TBlockSerial, whose recorded
// outcome becomes an error code, so that both interfaces share every step.
#include "tervane/Port.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {

namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "tervane"; }
    std::string message(int code) const override {
        // TBlockSerial has no text of its own for these two.
        if (code == static_cast<int>(errc::cancelled)) return "Operation cancelled";
        if (code == static_cast<int>(errc::lock_failed)) return "Lock file could not be made";
        return TBlockSerial::GetErrorDesc(code);
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<errc>(code)) {
            case errc::timed_out: return std::errc::timed_out;
            case errc::cancelled: return std::errc::operation_canceled;
            case errc::bad_parameter: return std::errc::invalid_argument;
            case errc::not_open: return std::errc::bad_file_descriptor;
            case errc::port_owned: return std::errc::device_or_resource_busy;
            case errc::line_too_long: return std::errc::message_size;
            case errc::output_full: return std::errc::no_buffer_space;
            default: return {code, *this};
        }
    }
};

const std::string CrLf = "\r\n";

// TBlockSerial's milliseconds: -1 for no limit (also beyond what 32 bits
// hold, some 24 days), rounded up so that a short time-out still waits.
int32_t Milliseconds(timeout limit) {
    constexpr int64_t PerMs = 1'000'000;
    const int64_t ns = limit.count();
    if (ns <= 0) return 0;
    if (ns > int64_t{INT32_MAX} * PerMs) return -1;  // no_timeout too
    return static_cast<int32_t>((ns + PerMs - 1) / PerMs);
}

std::error_code ErrorOf(int32_t code) {
    if (code == ErrorNone) return {};
    // TBlockSerial's waits end with ECANCELED only for a cancel of this port.
    if (code == ECANCELED) return errc::cancelled;
    if (code >= ErrorLockFailed && code <= ErrorOutputFull) return {code, error_category()};
    return {code, std::system_category()};
}

[[noreturn]] void Throw(const std::error_code& ec, const char* operation, const std::string& path) {
    throw std::system_error(ec, std::string("tervane: ") + operation + (path.empty() ? "" : " " + path));
}

char ParityLetter(parity p) {
    switch (p) {
        case parity::none: return 'N';
        case parity::odd: return 'O';
        case parity::even: return 'E';
        case parity::mark: return 'M';
        case parity::space: return 'S';
    }
    return '?';  // refused by Configure
}

TRs485Settings Rs485Of(const rs485_settings& settings) {
    auto ms = [](std::chrono::milliseconds delay) {
        return static_cast<uint32_t>(std::clamp<int64_t>(delay.count(), 0, UINT32_MAX));
    };
    return {.Enabled = settings.enabled,
            .RtsOnSend = settings.rts_on_send,
            .RtsAfterSend = settings.rts_after_send,
            .ReceiveDuringSend = settings.receive_during_send,
            .DelayBeforeSendMs = ms(settings.delay_before_send),
            .DelayAfterSendMs = ms(settings.delay_after_send),
            .Termination = settings.termination};
}

}  // namespace

const std::error_category& error_category() noexcept {
    static const Category category;
    return category;
}

std::vector<TSerialPortDetails> list_ports() { return ListSerialPortDetails(); }

std::string_view version() noexcept { return TERVANE_VERSION; }

// What a Port holds: the serial port and its cancel event. cancel() counts a
// request, then raises the event; the owner takes as many raises as it has
// seen requests, so that a raise still on its way is waited for rather than
// left to end a later call.
struct Port::State {
    explicit State(int event) : cancelEvent(event) {}

    sys::UniqueFd cancelEvent;  // declared first: outlives the port that watches it
    TBlockSerial serial;
    std::atomic<uint32_t> cancelRequests{0};
    uint32_t cancelsTaken = 0;
    // The last time-out converted: a loop of reads passes the same one each time.
    timeout lastLimit{0};
    int32_t lastMs = 0;
    int32_t milliseconds(timeout limit) {
        if (limit != lastLimit) {
            lastLimit = limit;
            lastMs = Milliseconds(limit);
        }
        return lastMs;
    }

    bool cancelPending() const { return cancelRequests.load(std::memory_order_acquire) != cancelsTaken; }
    // Out of line: the rare path keeps the hot one of every read short.
    [[gnu::noinline]] void takeCancels() {
        const uint32_t requests = cancelRequests.load(std::memory_order_acquire);
        for (; cancelsTaken != requests; ++cancelsTaken)
            sys::RetryOnSignal([&] { return sys::calls().takeEvent(cancelEvent.get()); });
    }
    // A call that could block: false, with ec set, when it must not start.
    bool begin(std::error_code& ec) {
        if (cancelPending()) {
            takeCancels();
            ec = errc::cancelled;
            return false;
        }
        return true;
    }
    // The outcome TBlockSerial recorded, as ec; a cancel it met is taken.
    void finish(std::error_code& ec) {
        const int32_t code = serial.LastError();
        if (code == ErrorNone) {
            // Mostly clear already: clearing costs a call of std::system_category().
            if (ec) ec.clear();
            return;
        }
        if (code == ECANCELED) takeCancels();
        ec = ErrorOf(code);
    }
    bool gathered() const { return !serial.lineBuffer_.empty(); }
    // Whether Configure takes settings, which it gets as 32-bit numbers, a
    // letter and flow control as two flags.
    static bool takes(const port_settings& settings) {
        return settings.baud <= INT32_MAX && settings.flow <= flow_control::hardware &&
               TBlockSerial::LineArgumentsValid(static_cast<int32_t>(settings.baud), settings.data_bits,
                                                ParityLetter(settings.parity),
                                                static_cast<int32_t>(settings.stop_bits));
    }
    // TBlockSerial's time-out for a read that may take several chunks: a
    // limit bounds the whole call. No limit (-1) is one for each chunk, which
    // waits as long as it takes: as a budget for the whole call, -1 would be
    // spent after the first chunk.
    int32_t budget(timeout limit) {
        const int32_t ms = milliseconds(limit);
        serial.SetInterPacketTimeout(ms == -1);
        return ms;
    }
    // Switches one output line; unlike TBlockSerial's, the write's outcome is
    // reported as well as the read's.
    void switchLine(uint32_t line, bool on, std::error_code& ec) {
        const int32_t written = serial.SetModemLine(line, on);
        finish(ec);
        if (!ec) ec = ErrorOf(written);
    }
};

namespace {

// The state of an open port for an operation; none, with ec errc::not_open,
// for a port that holds no device: never opened, moved from, or closed (whose
// state stays for cancel(), which it then neither needs nor takes).
template <typename State>
State* Held(const std::unique_ptr<State>& state, std::error_code& ec) {
    if (state && state->serial.IsOpen()) return state.get();
    ec = errc::not_open;
    return nullptr;
}

}  // namespace

Port::Port() noexcept = default;
Port::Port(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Port::~Port() = default;
Port::Port(Port&& other) noexcept = default;
Port& Port::operator=(Port&& other) noexcept = default;

Port Port::open(const std::string& path, const port_settings& settings, const open_options& options) {
    std::error_code ec;
    Port port = open(path, settings, options, ec);
    if (ec) Throw(ec, "open", path);
    return port;
}

Port Port::open(const std::string& path, std::error_code& ec) { return open(path, {}, {}, ec); }

Port Port::open(const std::string& path, const port_settings& settings, std::error_code& ec) {
    return open(path, settings, {}, ec);
}

Port Port::open(const std::string& path, const port_settings& settings, const open_options& options,
                std::error_code& ec) {
    // Settings that would be refused are refused before the device is touched.
    if (options.max_line_length > INT32_MAX || !State::takes(settings)) {
        ec = errc::bad_parameter;
        return {};
    }
    auto state = std::make_unique<State>(sys::calls().makeEvent());
    if (state->cancelEvent.get() == -1) {
        ec = {errno, std::system_category()};
        return {};
    }
    TBlockSerial& serial = state->serial;
    serial.SetLinuxLock(options.lock);
    serial.SetRemoveStaleLock(options.remove_stale_lock);
    serial.SetMaxLineLength(static_cast<int32_t>(options.max_line_length));
    serial.SetExclusive(options.exclusive);
    if (options.rs485) serial.SetRs485(Rs485Of(*options.rs485));
    serial.Open(path);
    state->finish(ec);
    Port port(std::move(state));
    if (!ec) port.apply(settings, ec);
    if (!ec && options.low_latency) port.set_low_latency(ec);
    if (!ec && sys::calls().setNonBlocking(serial.Handle()) == -1) ec = {errno, std::system_category()};
    if (ec) {
        serial.Close();
        return {};
    }
    serial.cancelFd_ = port.state_->cancelEvent.get();
    return port;
}

bool Port::is_open() const noexcept { return state_ && state_->serial.IsOpen(); }

const std::string& Port::path() const noexcept {
    static const std::string none;
    return state_ ? state_->serial.Device() : none;
}

int Port::native_handle() const noexcept { return state_ ? state_->serial.Handle() : -1; }

void Port::close() {
    std::error_code ec;
    close(ec);
    if (ec) Throw(ec, "close", path());
}

void Port::close(std::error_code& ec) {
    ec.clear();
    // The state stays, with its cancel event, for a cancel() from another thread.
    if (!state_) return;
    state_->serial.Close();
    state_->finish(ec);
}

void Port::apply(const port_settings& settings) {
    std::error_code ec;
    apply(settings, ec);
    if (ec) Throw(ec, "apply", path());
}

void Port::apply(const port_settings& settings, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return;
    if (!State::takes(settings)) {
        ec = errc::bad_parameter;
        return;
    }
    const auto stopBits = static_cast<int32_t>(settings.stop_bits);
    s->serial.Configure(static_cast<int32_t>(settings.baud), settings.data_bits, ParityLetter(settings.parity),
                        stopBits, settings.flow == flow_control::software, settings.flow == flow_control::hardware);
    s->finish(ec);
}

port_settings Port::settings() {
    std::error_code ec;
    port_settings result = settings(ec);
    if (ec) Throw(ec, "settings", path());
    return result;
}

port_settings Port::settings(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return {};
    s->serial.LoadLineSettings();
    s->finish(ec);
    if (ec) return {};
    const TLineSettings& line = s->serial.LineSettings();
    port_settings result;
    result.baud = static_cast<uint32_t>(line.BaudRate);
    result.data_bits = line.DataBits;
    result.parity = (line.Flags & FlagParityEnable) != 0 ? static_cast<parity>(line.Parity) : parity::none;
    result.stop_bits = line.StopBits == 2 ? stop_bits::two : stop_bits::one;
    if ((line.Flags & (FlagCtsOutFlow | FlagRtsHandshake)) != 0) result.flow = flow_control::hardware;
    else if ((line.Flags & (FlagXonXoffIn | FlagXonXoffOut)) != 0) result.flow = flow_control::software;
    return result;
}

std::size_t Port::read_some(std::span<std::byte> buffer, timeout limit) {
    std::error_code ec;
    std::size_t count = read_some(buffer, limit, ec);
    if (ec) Throw(ec, "read_some", path());
    return count;
}

std::size_t Port::read_some(std::span<std::byte> buffer, timeout limit, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr || !s->begin(ec)) return 0;
    const auto count = static_cast<int32_t>(std::min<std::size_t>(buffer.size(), INT32_MAX));
    const int32_t got = s->serial.ReadSome(reinterpret_cast<char*>(buffer.data()), count, Milliseconds(limit));
    s->finish(ec);
    return static_cast<std::size_t>(got);
}

std::string Port::read_exact(std::size_t count, timeout limit) {
    std::error_code ec;
    std::string bytes = read_exact(count, limit, ec);
    if (ec) Throw(ec, "read_exact", path());
    return bytes;
}

std::string Port::read_exact(std::size_t count, timeout limit, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr || !s->begin(ec)) return {};
    if (count > INT32_MAX) {
        ec = errc::bad_parameter;
        return {};
    }
    if (count == 0) {
        ec.clear();
        return {};
    }
    std::string bytes = s->serial.ReadText(static_cast<int32_t>(count), s->budget(limit));
    s->finish(ec);
    return bytes;
}

std::string Port::read_until(std::string_view delimiter, timeout limit) {
    std::error_code ec;
    std::string bytes = read_until(delimiter, limit, ec);
    if (ec) Throw(ec, "read_until", path());
    return bytes;
}

std::string Port::read_until(std::string_view delimiter, timeout limit, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr || !s->begin(ec)) return {};
    s->serial.SetConvertLineEnd(false);
    std::string bytes = s->serial.ReadUntil(s->budget(limit), std::string(delimiter));
    s->finish(ec);
    return bytes;
}

std::string Port::read_line(timeout limit, line_end end) {
    std::error_code ec;
    std::string line = read_line(limit, end, ec);
    if (ec) Throw(ec, "read_line", path());
    return line;
}

std::string Port::read_line(timeout limit, line_end end, std::error_code& ec) {
    State* s = Held(state_, ec);
    const bool reads = s != nullptr && s->begin(ec);
    if (reads) s->serial.SetConvertLineEnd(end == line_end::any);
    // One named result on every path, so that it is made in the caller's place, not moved there.
    std::string line = reads ? s->serial.ReadUntil(s->budget(limit), CrLf) : std::string();
    if (reads) s->finish(ec);
    return line;
}

std::size_t Port::available() {
    std::error_code ec;
    std::size_t count = available(ec);
    if (ec) Throw(ec, "available", path());
    return count;
}

std::size_t Port::available(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return 0;
    // Gathered bytes are counted without a call, which records nothing.
    if (s->gathered()) {
        ec.clear();
        return s->serial.lineBuffer_.size();
    }
    const int32_t count = s->serial.InputCount();
    s->finish(ec);
    return static_cast<std::size_t>(std::max(count, 0));
}

bool Port::wait_readable(timeout limit) {
    std::error_code ec;
    bool readable = wait_readable(limit, ec);
    if (ec) Throw(ec, "wait_readable", path());
    return readable;
}

bool Port::wait_readable(timeout limit, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr || !s->begin(ec)) return false;
    if (s->gathered()) {
        ec.clear();
        return true;
    }
    const bool readable = s->serial.WaitReadable(Milliseconds(limit));
    s->finish(ec);
    return readable;
}

void Port::write(std::span<const std::byte> data) {
    std::error_code ec;
    write(data, ec);
    if (ec) Throw(ec, "write", path());
}

void Port::write(std::span<const std::byte> data, std::error_code& ec) {
    write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ec);
}

void Port::write(std::string_view data) {
    std::error_code ec;
    write(data, ec);
    if (ec) Throw(ec, "write", path());
}

void Port::write(std::string_view data, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr || !s->begin(ec)) return;
    ec.clear();
    // A write takes at most what 32 bits count; what is longer goes in parts.
    do {
        const auto part = static_cast<int32_t>(std::min<std::size_t>(data.size(), INT32_MAX));
        const int32_t taken = s->serial.WriteBuffer(data.data(), part);
        s->finish(ec);
        data.remove_prefix(static_cast<std::size_t>(std::max(taken, 0)));
    } while (!ec && !data.empty());
}

void Port::drain() {
    std::error_code ec;
    drain(ec);
    if (ec) Throw(ec, "drain", path());
}

void Port::drain(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return;
    s->serial.Drain();
    s->finish(ec);
}

void Port::discard() {
    std::error_code ec;
    discard(ec);
    if (ec) Throw(ec, "discard", path());
}

void Port::discard(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return;
    s->serial.Discard();
    s->finish(ec);
}

line_states Port::modem_lines() {
    std::error_code ec;
    line_states lines = modem_lines(ec);
    if (ec) Throw(ec, "modem_lines", path());
    return lines;
}

line_states Port::modem_lines(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return {};
    const uint32_t bits = s->serial.ReadModemLines();
    s->finish(ec);
    if (ec) return {};
    auto on = [bits](uint32_t line) { return (bits & line) != 0; };
    return {.rts = on(ModemLineRts),
            .dtr = on(ModemLineDtr),
            .cts = on(ModemLineCts),
            .dsr = on(ModemLineDsr),
            .ring = on(ModemLineRing),
            .carrier = on(ModemLineCarrier)};
}

void Port::set_rts(bool on) {
    std::error_code ec;
    set_rts(on, ec);
    if (ec) Throw(ec, "set_rts", path());
}

void Port::set_rts(bool on, std::error_code& ec) {
    if (State* s = Held(state_, ec)) s->switchLine(ModemLineRts, on, ec);
}

void Port::set_dtr(bool on) {
    std::error_code ec;
    set_dtr(on, ec);
    if (ec) Throw(ec, "set_dtr", path());
}

void Port::set_dtr(bool on, std::error_code& ec) {
    if (State* s = Held(state_, ec)) s->switchLine(ModemLineDtr, on, ec);
}

void Port::send_break() {
    std::error_code ec;
    send_break(ec);
    if (ec) Throw(ec, "send_break", path());
}

void Port::send_break(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return;
    s->serial.SendBreak(0);
    s->finish(ec);
}

void Port::set_bandwidth_limit(std::uint32_t bytes_per_second) noexcept {
    if (state_)
        state_->serial.SetBandwidthLimit(static_cast<int32_t>(std::min<std::uint32_t>(bytes_per_second, INT32_MAX)));
}

rs485_settings Port::set_rs485(const rs485_settings& settings) {
    std::error_code ec;
    rs485_settings kept = set_rs485(settings, ec);
    if (ec) Throw(ec, "set_rs485", path());
    return kept;
}

rs485_settings Port::set_rs485(const rs485_settings& settings, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return {};
    s->serial.SetRs485(Rs485Of(settings));
    s->finish(ec);
    const TRs485Settings& kept = s->serial.Rs485();
    return {.enabled = kept.Enabled,
            .rts_on_send = kept.RtsOnSend,
            .rts_after_send = kept.RtsAfterSend,
            .receive_during_send = kept.ReceiveDuringSend,
            .delay_before_send = std::chrono::milliseconds(kept.DelayBeforeSendMs),
            .delay_after_send = std::chrono::milliseconds(kept.DelayAfterSendMs),
            .termination = kept.Termination};
}

low_latency_modes Port::set_low_latency() {
    std::error_code ec;
    low_latency_modes modes = set_low_latency(ec);
    if (ec) Throw(ec, "set_low_latency", path());
    return modes;
}

low_latency_modes Port::set_low_latency(std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return {};
    const uint32_t taken = s->serial.SetLowLatency();
    s->finish(ec);
    return {.serial_flag = (taken & LowLatencySerialFlag) != 0, .latency_timer = (taken & LowLatencyTimer) != 0};
}

void Port::set_exclusive(bool on) {
    std::error_code ec;
    set_exclusive(on, ec);
    if (ec) Throw(ec, "set_exclusive", path());
}

void Port::set_exclusive(bool on, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return;
    s->serial.SetExclusive(on);
    s->finish(ec);
}

void Port::set_max_line_length(std::size_t length) {
    std::error_code ec;
    set_max_line_length(length, ec);
    if (ec) Throw(ec, "set_max_line_length", path());
}

void Port::set_max_line_length(std::size_t length, std::error_code& ec) {
    State* s = Held(state_, ec);
    if (s == nullptr) return;
    if (length > INT32_MAX) {
        ec = errc::bad_parameter;
        return;
    }
    s->serial.SetMaxLineLength(static_cast<int32_t>(length));
    ec.clear();
}

void Port::cancel() noexcept {
    State* s = state_.get();
    if (s == nullptr) return;
    s->cancelRequests.fetch_add(1, std::memory_order_release);
    sys::calls().raiseEvent(s->cancelEvent.get());
}

std::vector<std::size_t> wait_any(std::span<Port* const> ports, timeout limit) {
    std::error_code ec;
    std::vector<std::size_t> ready = wait_any(ports, limit, ec);
    if (ec) Throw(ec, "wait_any", "");
    return ready;
}

std::vector<std::size_t> wait_any(std::span<Port* const> ports, timeout limit, std::error_code& ec) {
    ec.clear();
    // Each port's device, then its cancel event.
    std::vector<pollfd> watch;
    watch.reserve(ports.size() * 2);
    bool gathered = false;
    for (Port* port : ports) {
        if (port == nullptr || !port->is_open()) {
            ec = errc::not_open;
            return {};
        }
        Port::State& s = *port->state_;
        if (!s.begin(ec)) return {};
        gathered = gathered || s.gathered();
        watch.push_back({s.serial.Handle(), POLLIN, 0});
        watch.push_back({s.cancelEvent.get(), POLLIN, 0});
    }
    // Bytes gathered already make the wait a look at the others.
    const int result = sys::PollOnSignal(watch.data(), watch.size(), gathered ? 0 : Milliseconds(limit));
    if (result == -1) {
        ec = {errno, std::system_category()};
        return {};
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if ((watch[2 * i + 1].revents & POLLIN) != 0) {
            ports[i]->state_->takeCancels();
            ec = errc::cancelled;
        }
    }
    if (ec) return {};
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        Port::State& s = *ports[i]->state_;
        // A device that hung up is readable too: its next read reports it.
        if (s.gathered() || (watch[2 * i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) ready.push_back(i);
    }
    return ready;
}

}  // namespace tervane
