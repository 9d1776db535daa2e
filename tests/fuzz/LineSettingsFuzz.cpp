// The line-settings conversions both ways on any records. Each conversion
// changes only what it translates, by the kernel's own constants; a record
// converted to attributes and back keeps its meaning; and converting back and
// forth again changes nothing more.
#include <asm/termbits.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KernelSpeeds.h"
#include "RefuseAllCalls.h"
#include "Require.h"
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
        CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | HUPCL | CRTSCTS | CBAUD | CIBAUD;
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
    const uint32_t odd = s.Parity == 1 ? PARODD : s.Parity == 2 ? 0 : before.c_cflag & PARODD;
    REQUIRE((t.c_cflag & PARODD) == odd);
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
    REQUIRE(s.Parity == ((t.c_cflag & PARODD) ? 1 : 2));
    REQUIRE(s.StopBits == ((t.c_cflag & CSTOPB) ? 2 : 0));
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
}

}  // namespace tervane::fuzz
