// The line-settings conversions both ways on any records. Each conversion
// changes only what it translates, by the kernel's own constants; a record
// converted to attributes and back keeps its meaning; and converting back and
// forth again changes nothing more. Configure, on any arguments, sets exactly
// the line asked for or refuses and changes nothing.
#include <asm/termbits.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KernelSpeeds.h"
#include "RefuseAllCalls.h"
#include "Require.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane::fuzz {
namespace {

using Speed = test::KernelSpeed;

const Speed* SpeedOfBaud(int32_t baud) {
    for (const Speed& s : test::KernelSpeeds)
        if (s.baud == baud) return &s;
    return nullptr;
}

const Speed* SpeedOfCode(uint32_t code) {
    for (const Speed& s : test::KernelSpeeds)
        if (s.code == code) return &s;
    return nullptr;
}

// The rate the attributes ask for: by its code, or exactly in the speed words.
int64_t RateOf(const TTermios& t) {
    const uint32_t code = t.c_cflag & CBAUD;
    return code == BOTHER ? int64_t{t.c_ospeed} : SpeedOfCode(code)->baud;
}

template <typename Record>
Record RecordFrom(FuzzedDataProvider& input) {
    Record record{};
    const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(sizeof(Record));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&record));
    return record;
}

bool Same(const TTermios& a, const TTermios& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool Same(const TLineSettings& a, const TLineSettings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckToTermios(const TLineSettings& s, const TTermios& before, const TTermios& t) {
    constexpr uint32_t inputBits = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
    constexpr uint32_t localBits = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    constexpr uint32_t controlBits =
        CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL | HUPCL | CRTSCTS | CBAUD | CIBAUD;
    // Only the bits it translates change.
    REQUIRE(((t.c_iflag ^ before.c_iflag) & ~inputBits) == 0);
    REQUIRE(t.c_oflag == (before.c_oflag & ~uint32_t{OPOST}));
    REQUIRE(t.c_lflag == (before.c_lflag & ~localBits));
    REQUIRE(((t.c_cflag ^ before.c_cflag) & ~controlBits) == 0);
    REQUIRE(t.c_line == before.c_line);
    for (size_t i = 0; i < sizeof t.c_cc; ++i)
        if (i != VMIN && i != VTIME) REQUIRE(t.c_cc[i] == before.c_cc[i]);
    // Raw, receiving, local, hanging up on close.
    REQUIRE(t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0);
    REQUIRE((t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL)) == 0);
    REQUIRE((t.c_cflag & (CREAD | CLOCAL | HUPCL)) == (CREAD | CLOCAL | HUPCL));

    REQUIRE(((t.c_cflag & CRTSCTS) != 0) == ((s.Flags & FlagRtsHandshake) != 0));
    const uint32_t software = t.c_iflag & (IXON | IXOFF | IXANY);
    REQUIRE(software == ((s.Flags & FlagXonXoffOut) ? (IXON | IXOFF | IXANY) : 0));
    const uint32_t sizes[] = {CS5, CS6, CS7, CS8};
    REQUIRE((t.c_cflag & CSIZE) == (s.DataBits >= 5 && s.DataBits <= 8 ? sizes[s.DataBits - 5] : CS5));
    REQUIRE(((t.c_cflag & PARENB) != 0) == ((s.Flags & FlagParityEnable) != 0));
    // Odd, even, mark and space by the odd and stick bits; any other code leaves them.
    const uint32_t kinds[] = {PARODD, 0, PARODD | CMSPAR, CMSPAR};
    const uint32_t kind = s.Parity >= 1 && s.Parity <= 4 ? kinds[s.Parity - 1] : before.c_cflag & (PARODD | CMSPAR);
    REQUIRE((t.c_cflag & (PARODD | CMSPAR)) == kind);
    REQUIRE(((t.c_cflag & CSTOPB) != 0) == (s.StopBits > 0));

    // A rate with a code of its own by that code, any other positive rate exactly.
    REQUIRE((t.c_cflag & CIBAUD) == 0);
    if (const Speed* speed = SpeedOfBaud(s.BaudRate)) {
        REQUIRE((t.c_cflag & CBAUD) == speed->code);
        REQUIRE(t.c_ispeed == before.c_ispeed && t.c_ospeed == before.c_ospeed);
    } else if (s.BaudRate > 0) {
        REQUIRE((t.c_cflag & CBAUD) == BOTHER);
        REQUIRE(t.c_ispeed == uint32_t(s.BaudRate) && t.c_ospeed == uint32_t(s.BaudRate));
    } else {
        REQUIRE((t.c_cflag & CBAUD) == B0);
        REQUIRE(t.c_ispeed == before.c_ispeed && t.c_ospeed == before.c_ospeed);
    }
}

void CheckToSettings(const TTermios& t, const TLineSettings& before, const TLineSettings& s) {
    constexpr uint32_t flagBits = FlagRtsHandshake | FlagCtsOutFlow | FlagXonXoffOut | FlagXonXoffIn | FlagParityEnable;
    // Only the fields it translates change.
    TLineSettings untouched = s;
    untouched.BaudRate = before.BaudRate;
    untouched.Flags = (before.Flags & flagBits) | (s.Flags & ~flagBits);
    untouched.DataBits = before.DataBits;
    untouched.Parity = before.Parity;
    untouched.StopBits = before.StopBits;
    REQUIRE(Same(untouched, before));

    const uint32_t code = t.c_cflag & CBAUD;
    if (code == BOTHER) REQUIRE(s.BaudRate == static_cast<int32_t>(t.c_ospeed));
    else REQUIRE(SpeedOfCode(code) != nullptr && s.BaudRate == SpeedOfCode(code)->baud);
    const bool hardware = (t.c_cflag & CRTSCTS) != 0;
    REQUIRE((s.Flags & (FlagRtsHandshake | FlagCtsOutFlow)) == (hardware ? FlagRtsHandshake | FlagCtsOutFlow : 0));
    const bool software = (t.c_iflag & IXOFF) != 0;
    REQUIRE((s.Flags & (FlagXonXoffOut | FlagXonXoffIn)) == (software ? FlagXonXoffOut | FlagXonXoffIn : 0));
    REQUIRE(((s.Flags & FlagParityEnable) != 0) == ((t.c_cflag & PARENB) != 0));
    const uint32_t size = t.c_cflag & CSIZE;
    REQUIRE(s.DataBits == (size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8));
    const bool odd = t.c_cflag & PARODD;
    REQUIRE(s.Parity == ((t.c_cflag & CMSPAR) ? (odd ? 3 : 4) : (odd ? 1 : 2)));
    REQUIRE(s.StopBits == ((t.c_cflag & CSTOPB) ? 2 : 0));
}

// Configure on a device that reports `device`: a line it can set is set as
// asked, any other is refused with ErrorBadParameter before anything changes.
void CheckConfigure(FuzzedDataProvider& input, const TTermios& device) {
    // Half the time near the edges of what Configure takes, else anything.
    auto near = [&input](int32_t low, int32_t high) {
        return input.ConsumeBool() ? input.ConsumeIntegralInRange(low, high) : input.ConsumeIntegral<int32_t>();
    };
    const int32_t baud = near(-2, 2);
    const int32_t dataBits = near(3, 10);
    const int32_t stopBits = near(-2, 4);
    const char* letters = "NOEMSnoems";
    const char parity =
        input.ConsumeBool() ? letters[input.ConsumeIntegralInRange(0, 9)] : input.ConsumeIntegral<char>();
    const bool software = input.ConsumeBool(), hardware = input.ConsumeBool();

    int reads = 0;
    std::vector<TTermios> written;
    sys::Calls& c = sys::calls();
    c.getAttributes = c.getExactAttributes = [&](int, TTermios* t) {
        *t = device;
        ++reads;
        return 0;
    };
    c.setAttributes = c.setExactAttributes = [&](int, const TTermios* t) {
        written.push_back(*t);
        return 0;
    };
    TBlockSerial port;
    port.Configure(baud, dataBits, parity, stopBits, software, hardware);

    const char* letter = parity == '\0' ? nullptr : std::strchr(letters, parity);
    if (baud < 0 || dataBits < 5 || dataBits > 8 || letter == nullptr || stopBits < 0 || stopBits > 2) {
        REQUIRE(port.LastError() == ErrorBadParameter);
        REQUIRE(reads == 0 && written.empty());
        REQUIRE(Same(port.LineSettings(), TLineSettings{}));
        REQUIRE(Same(port.Termios(), TTermios{}));
        return;
    }
    REQUIRE(port.LastError() == ErrorNone);
    REQUIRE(written.size() == 1 && Same(written[0], port.Termios()));
    const TLineSettings& s = port.LineSettings();
    const auto code = static_cast<uint8_t>((letter - letters) % 5);
    REQUIRE(s.BaudRate == baud && s.DataBits == dataBits && s.Parity == code && s.StopBits == stopBits);
    // Configure starts from what it read, whose speed words follow a speed code as termios2 gives them.
    TTermios loaded = device;
    if ((device.c_cflag & CBAUD) != BOTHER)
        loaded.c_ispeed = loaded.c_ospeed = static_cast<uint32_t>(SpeedOfCode(device.c_cflag & CBAUD)->baud);
    CheckToTermios(s, loaded, written[0]);
    // What was asked for is what goes to the device.
    REQUIRE(RateOf(written[0]) == baud);
    REQUIRE(((written[0].c_cflag & PARENB) != 0) == (code != 0));
    REQUIRE(((written[0].c_cflag & CRTSCTS) != 0) == hardware);
    REQUIRE(((written[0].c_iflag & IXOFF) != 0) == software);
}

}  // namespace

void Run(FuzzedDataProvider& input) {
    const TLineSettings settings = RecordFrom<TLineSettings>(input);
    const TTermios device = RecordFrom<TTermios>(input);
    const TLineSettings other = RecordFrom<TLineSettings>(input);

    // The conversions touch no system call.
    sys::ScopedCalls guard;
    test::RefuseAllCalls();
    TBlockSerial port;

    TTermios attributes = device;
    port.SettingsToTermios(settings, attributes);
    CheckToTermios(settings, device, attributes);

    TLineSettings back = other;
    port.TermiosToSettings(attributes, back);
    CheckToSettings(attributes, other, back);
    // The record keeps its meaning on the way there and back.
    const bool rated = SpeedOfBaud(settings.BaudRate) != nullptr || settings.BaudRate > 0;
    REQUIRE(back.BaudRate == (rated ? settings.BaudRate : 0));
    REQUIRE(back.DataBits == (settings.DataBits >= 5 && settings.DataBits <= 8 ? settings.DataBits : 5));
    if (settings.Parity >= 1 && settings.Parity <= 4) REQUIRE(back.Parity == settings.Parity);

    // Once through, converting back and forth again changes nothing.
    TTermios again = attributes;
    port.SettingsToTermios(back, again);
    REQUIRE(Same(again, attributes));
    TLineSettings backAgain = back;
    port.TermiosToSettings(again, backAgain);
    REQUIRE(Same(backAgain, back));

    // The device's own attributes read into a record and written back keep
    // the rate, whenever the record can hold it.
    TLineSettings loaded = other;
    port.TermiosToSettings(device, loaded);
    CheckToSettings(device, other, loaded);
    TTermios written = device;
    port.SettingsToTermios(loaded, written);
    CheckToTermios(loaded, device, written);
    if ((device.c_cflag & CBAUD) != BOTHER || (device.c_ospeed > 0 && device.c_ospeed <= uint32_t{INT32_MAX}))
        REQUIRE(RateOf(written) == RateOf(device));

    CheckConfigure(input, device);
}

}  // namespace tervane::fuzz
