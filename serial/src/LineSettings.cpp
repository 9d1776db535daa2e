// Line settings: speed, character format and flow control.
#include <asm/termbits.h>

#include <array>

#include "Sys.h"
#include "Transport.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

struct SpeedRow {
    int32_t baud;
    uint32_t code;
};

// The kernel's own speed codes (newer C libraries give their B-macros other values).
constexpr std::array<SpeedRow, 31> SpeedTable{{
    {0, 0x0000},       {50, 0x0001},      {75, 0x0002},      {110, 0x0003},     {134, 0x0004},     {150, 0x0005},
    {200, 0x0006},     {300, 0x0007},     {600, 0x0008},     {1200, 0x0009},    {1800, 0x000A},    {2400, 0x000B},
    {4800, 0x000C},    {9600, 0x000D},    {19200, 0x000E},   {38400, 0x000F},   {57600, 0x1001},   {115200, 0x1002},
    {230400, 0x1003},  {460800, 0x1004},  {500000, 0x1005},  {576000, 0x1006},  {921600, 0x1007},  {1000000, 0x1008},
    {1152000, 0x1009}, {1500000, 0x100A}, {2000000, 0x100B}, {2500000, 0x100C}, {3000000, 0x100D}, {3500000, 0x100E},
    {4000000, 0x100F},
}};

constexpr uint32_t SpeedMask = 0x100F;           // CBAUD
constexpr uint32_t InputSpeedMask = 0x100F0000;  // CIBAUD: 0 makes the input speed follow the output speed
constexpr uint32_t ArbitrarySpeed = 0x1000;      // BOTHER: the rate is in the speed words

// The rate of a speed code; 0 for a code without one.
int32_t BaudOfCode(uint32_t code) {
    for (const SpeedRow& row : SpeedTable)
        if (row.code == code) return row.baud;
    return 0;
}

void SetBits(uint32_t& word, uint32_t bits, bool on) { word = on ? word | bits : word & ~bits; }

// The parity code of a letter in either case; -1 for any other character.
int ParityCode(char letter) {
    switch (letter) {
        case 'N':
        case 'n': return 0;
        case 'O':
        case 'o': return 1;
        case 'E':
        case 'e': return 2;
        case 'M':
        case 'm': return 3;
        case 'S':
        case 's': return 4;
        default: return -1;
    }
}

}  // namespace

int32_t RateOfAttributes(const TTermios& attributes) {
    const uint32_t code = attributes.c_cflag & SpeedMask;
    return code == ArbitrarySpeed ? static_cast<int32_t>(attributes.c_ospeed) : BaudOfCode(code);
}

void TBlockSerial::SettingsToTermios(const TLineSettings& settings, TTermios& attributes) {
    // Raw mode.
    attributes.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    attributes.c_oflag &= ~OPOST;
    attributes.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    attributes.c_cflag = (attributes.c_cflag & ~(CSIZE | PARENB)) | CS8;
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;

    attributes.c_cflag |= CREAD | CLOCAL | HUPCL;
    SetBits(attributes.c_cflag, CRTSCTS, settings.Flags & FlagRtsHandshake);
    SetBits(attributes.c_iflag, IXON | IXOFF | IXANY, settings.Flags & FlagXonXoffOut);

    attributes.c_cflag &= ~CSIZE;
    switch (settings.DataBits) {
        case 5: attributes.c_cflag |= CS5; break;
        case 6: attributes.c_cflag |= CS6; break;
        case 7: attributes.c_cflag |= CS7; break;
        case 8: attributes.c_cflag |= CS8; break;
        default: break;
    }
    SetBits(attributes.c_cflag, PARENB, settings.Flags & FlagParityEnable);
    // Mark and space are stick parity: the parity bit is always 1 or 0. A code
    // that names no parity leaves the bits as the device had them.
    if (settings.Parity >= 1 && settings.Parity <= 4) {
        SetBits(attributes.c_cflag, PARODD, settings.Parity == 1 || settings.Parity == 3);
        SetBits(attributes.c_cflag, CMSPAR, settings.Parity >= 3);
    }
    SetBits(attributes.c_cflag, CSTOPB, settings.StopBits > 0);

    // A rate with a code of its own goes into the speed bits; any other
    // positive rate is set exactly through the speed words.
    uint32_t code = 0;
    bool found = false;
    for (const SpeedRow& row : SpeedTable) {
        if (row.baud == settings.BaudRate) {
            code = row.code;
            found = true;
            break;
        }
    }
    if (!found && settings.BaudRate > 0) {
        code = ArbitrarySpeed;
        attributes.c_ispeed = static_cast<uint32_t>(settings.BaudRate);
        attributes.c_ospeed = static_cast<uint32_t>(settings.BaudRate);
    }
    attributes.c_cflag = (attributes.c_cflag & ~(SpeedMask | InputSpeedMask)) | code;
}

void TBlockSerial::TermiosToSettings(const TTermios& attributes, TLineSettings& settings) {
    settings.BaudRate = RateOfAttributes(attributes);
    SetBits(settings.Flags, FlagRtsHandshake | FlagCtsOutFlow, attributes.c_cflag & CRTSCTS);
    SetBits(settings.Flags, FlagXonXoffOut | FlagXonXoffIn, attributes.c_iflag & IXOFF);
    switch (attributes.c_cflag & CSIZE) {
        case CS5: settings.DataBits = 5; break;
        case CS6: settings.DataBits = 6; break;
        case CS7: settings.DataBits = 7; break;
        default: settings.DataBits = 8; break;
    }
    SetBits(settings.Flags, FlagParityEnable, attributes.c_cflag & PARENB);
    const bool odd = attributes.c_cflag & PARODD;
    if (attributes.c_cflag & CMSPAR) settings.Parity = odd ? 3 : 4;
    else settings.Parity = odd ? 1 : 2;
    settings.StopBits = (attributes.c_cflag & CSTOPB) ? 2 : 0;
}

bool TBlockSerial::LineArgumentsValid(int32_t baud, int32_t dataBits, char parity, int32_t stopBits) {
    return baud >= 0 && dataBits >= 5 && dataBits <= 8 && ParityCode(parity) >= 0 && stopBits >= 0 && stopBits <= 2;
}

void TBlockSerial::Configure(int32_t baud, int32_t dataBits, char parity, int32_t stopBits, bool softwareFlow,
                             bool hardwareFlow) {
    // A line the device cannot be set to is refused before anything changes,
    // rather than set to something else. A rate of 0 is the request to hang up.
    if (!LineArgumentsValid(baud, dataBits, parity, stopBits)) {
        RaiseError(ErrorBadParameter);
        return;
    }
    const int parityCode = ParityCode(parity);
    lineSettings_ = TLineSettings{};
    LoadLineSettings();
    lineSettings_.RecordLength = sizeof(TLineSettings);
    lineSettings_.BaudRate = baud;
    lineSettings_.DataBits = static_cast<uint8_t>(dataBits);
    lineSettings_.Parity = static_cast<uint8_t>(parityCode);
    lineSettings_.StopBits = static_cast<uint8_t>(stopBits);
    lineSettings_.XonChar = 17;
    lineSettings_.XoffChar = 19;
    lineSettings_.XonLimit = static_cast<uint16_t>(inputBufferSize_ / 4);
    lineSettings_.XoffLimit = static_cast<uint16_t>(inputBufferSize_ / 4);
    lineSettings_.Flags = FlagTransparent;
    if (softwareFlow) lineSettings_.Flags |= FlagXonXoffOut | FlagXonXoffIn;
    lineSettings_.Flags |= hardwareFlow ? FlagCtsOutFlow | FlagRtsHandshake : FlagRtsEnable;
    lineSettings_.Flags |= FlagDtrEnable;
    if (lineSettings_.Parity != 0) lineSettings_.Flags |= FlagParityEnable;
    ApplyLineSettings();
}

void TBlockSerial::ApplyLineSettings() {
    SettingsToTermios(lineSettings_, termios_);
    // A rate with a speed code goes through the classic request, which every
    // kernel and emulator knows; only an exact rate needs termios2, and where
    // that is missing it fails with its error and the device keeps what it had.
    // Both requests take effect at once, without draining output or flushing input.
    if ((termios_.c_cflag & SpeedMask) == ArbitrarySpeed) {
        CheckResult(Link().setExactAttributes(handle_, &termios_));
    } else {
        CheckResult(Link().setAttributes(handle_, &termios_));
    }
    RaiseIfError();
}

void TBlockSerial::LoadLineSettings() {
    CheckResult(Link().getAttributes(handle_, &termios_));
    if (lastError_ == ErrorNone) {
        const uint32_t code = termios_.c_cflag & SpeedMask;
        if (code == ArbitrarySpeed) {
            // The exact rate is only in the speed words, which termios2 reads.
            CheckResult(Link().getExactAttributes(handle_, &termios_));
        } else {
            // The speed words as termios2 would report them (every code but
            // the exact-rate one has a rate).
            termios_.c_ispeed = termios_.c_ospeed = static_cast<uint32_t>(BaudOfCode(code));
        }
    }
    RaiseIfError();
    TermiosToSettings(termios_, lineSettings_);
}

}  // namespace tervane
