// Line settings: the two conversions on records, Configure's record and the
// attributes it hands the device, and what a pty keeps of them.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "KernelSpeeds.h"
#include "PtyPort.h"
#include "Sys.h"

namespace tervane::test {
namespace {

// CBAUD holds the output speed code, and CIBAUD holds the separate input speed code. BOTHER is the
// code that tells the kernel to take the rate from c_ispeed and c_ospeed instead. Every
// expectation below masks c_cflag with one of these.
constexpr uint32_t SpeedBits = CBAUD;
constexpr uint32_t InputSpeedBits = CIBAUD;
constexpr uint32_t ExactSpeed = BOTHER;
// IXON appears both here and in SoftFlowBits. On a real device with software flow on it stays set,
// so the pty check masks IXON out of this set before requiring the raw input bits to be clear.
constexpr uint32_t RawInputBits = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
constexpr uint32_t RawLocalBits = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr uint32_t SoftFlowBits = IXON | IXOFF | IXANY;
// These two bits pick odd, mark or space parity once PARENB is set. The tables check that they are
// rewritten when parity is on and left as the device had them when it is off.
constexpr uint32_t ParityKind = PARODD | CMSPAR;

// The record is value-initialised, so every field not passed in (RecordLength, the limits, the
// characters) starts at zero. Only these five fields feed the conversion under test.
TLineSettings Settings(int32_t baud, uint32_t flags, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
    TLineSettings s{};
    s.BaudRate = baud;
    s.Flags = flags;
    s.DataBits = dataBits;
    s.Parity = parity;
    s.StopBits = stopBits;
    return s;
}

// Every bit starts at one, so any bit the conversion clears or sets shows up in the expected
// value, and any bit it leaves alone must still be one.
TTermios AllBitsSet() {
    TTermios t;
    std::memset(&t, 0xFF, sizeof t);
    return t;
}

// ---- SettingsToTermios ----

TEST(SettingsToTermios, MakesTheLineRawAndKeepsEverythingItDoesNotOwn) {
    TBlockSerial port;
    TTermios t = AllBitsSet();
    // Every control character is set to one marker value, so only VMIN and VTIME can differ
    // afterwards.
    std::memset(t.c_cc, 0x7F, sizeof t.c_cc);
    t.c_line = 3;
    // The speed words get a value no table rate uses, so a write to them by the coded rate 9600
    // would be seen.
    t.c_ispeed = t.c_ospeed = 12345;

    port.SettingsToTermios(Settings(9600, 0x1011, 8, 0, 0), t);

    EXPECT_EQ(t.c_iflag, ~(RawInputBits | SoftFlowBits));
    EXPECT_EQ(t.c_oflag, ~uint32_t{OPOST});
    // Each flag word ends as all ones minus the bits raw mode clears. In c_cflag the size,
    // parity-enable, stop, handshake and both speed fields are cleared, then CS8 and 9600's code
    // are set back in.
    EXPECT_EQ(t.c_lflag, ~RawLocalBits);
    // PARODD, CMSPAR and every bit without a meaning here stay as the device had them.
    EXPECT_EQ(t.c_cflag,
              (0xFFFFFFFFu & ~(CSIZE | PARENB | CSTOPB | CRTSCTS | SpeedBits | InputSpeedBits)) | CS8 | 0x000D);
    // Of the first 19 control characters only VMIN becomes 1 and VTIME 0, so a read returns as
    // soon as one byte arrives. The rest keep the marker.
    for (int i = 0; i < 19; ++i) {
        if (i == VMIN) EXPECT_EQ(t.c_cc[i], 1);
        else if (i == VTIME) EXPECT_EQ(t.c_cc[i], 0);
        else EXPECT_EQ(t.c_cc[i], 0x7F) << "control character " << i;
    }
    // The line discipline byte is left as the device had it.
    EXPECT_EQ(t.c_line, 3);
    // A rate with a code of its own leaves the speed words alone.
    EXPECT_EQ(t.c_ispeed, 12345u);
    EXPECT_EQ(t.c_ospeed, 12345u);
}

// Starting from an all-zero record shows that these three control bits are set outright, not
// merely kept from the device.
TEST(SettingsToTermios, SetsCreadClocalHupclOnABlankRecord) {
    TBlockSerial port;
    TTermios t{};
    port.SettingsToTermios(Settings(9600, 0x1011, 8, 0, 0), t);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL), uint32_t{CREAD | CLOCAL | HUPCL});
}

// deviceKind seeds c_cflag before the call. The fields from size onward are what the written
// c_cflag and c_iflag must show.
struct FormatCase {
    const char* name;
    uint32_t flags;
    uint8_t dataBits, parity, stopBits;
    uint32_t deviceKind;  // PARODD and CMSPAR as the device reported them
    uint32_t size;
    bool parenb;
    uint32_t kind;  // PARODD and CMSPAR as written
    bool cstopb, crtscts, softFlow;
};

// For example, "7E2 software flow" starts from a device with PARODD and CMSPAR set. Parity code 2
// clears both, sets PARENB, selects CS7 and CSTOPB, and sets all three software-flow input bits.
TEST(SettingsToTermios, CharacterFormatAndFlowControl) {
    const FormatCase cases[] = {
        {"8N1", 0x1011, 8, 0, 0, PARODD, CS8, false, PARODD, false, false, false},
        {"no parity keeps mark", 0x1011, 8, 0, 0, ParityKind, CS8, false, ParityKind, false, false, false},
        {"7E2 software flow", 0x1313, 7, 2, 2, ParityKind, CS7, true, 0, true, false, true},
        {"8O1.5 hardware flow", 0x2017, 8, 1, 1, CMSPAR, CS8, true, PARODD, true, true, false},
        {"6 bits", 0x1011, 6, 0, 0, 0, CS6, false, 0, false, false, false},
        {"5 bits", 0x1011, 5, 0, 0, 0, CS5, false, 0, false, false, false},
        {"9 bits give CS5", 0x1011, 9, 0, 0, 0, CS5, false, 0, false, false, false},
        {"0 bits give CS5", 0x1011, 0, 0, 0, 0, CS5, false, 0, false, false, false},
        {"mark on an even device", 0x1013, 8, 3, 0, 0, CS8, true, ParityKind, false, false, false},
        {"space on an odd device", 0x1013, 8, 4, 0, PARODD, CS8, true, CMSPAR, false, false, false},
        {"space on a mark device", 0x1013, 8, 4, 0, ParityKind, CS8, true, CMSPAR, false, false, false},
        {"code 5 keeps what the device had", 0x1013, 8, 5, 0, CMSPAR, CS8, true, CMSPAR, false, false, false},
        {"stop code 255", 0x1011, 8, 0, 255, 0, CS8, false, 0, true, false, false},
        // Only the handshake bit and the output-pacing bit are translated.
        {"CTS out flow alone", 0x1015, 8, 0, 0, 0, CS8, false, 0, false, false, false},
        {"XON/XOFF in alone", 0x1211, 8, 0, 0, 0, CS8, false, 0, false, false, false},
    };
    TBlockSerial port;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTermios t{};
        // Only the parity-kind bits are seeded. This shows they are overwritten when parity is on
        // and kept when it is off.
        t.c_cflag = c.deviceKind;
        // A stale software-flow state must be cleared as well as set.
        t.c_iflag = c.softFlow ? 0 : SoftFlowBits;
        // Every case uses 9600. Only flags, data bits, parity and stop code vary, so the speed
        // field plays no part in these checks.
        port.SettingsToTermios(Settings(9600, c.flags, c.dataBits, c.parity, c.stopBits), t);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ(t.c_cflag & ParityKind, c.kind);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ(t.c_iflag & SoftFlowBits, c.softFlow ? SoftFlowBits : 0u);
    }
}

// Each row of the kernel speed table must go out as its own code and read back as the same rate.
// This holds even though the all-ones start had every speed bit set.
TEST(Speed, EveryRowGoesOutAsItsCodeAndComesBack) {
    TBlockSerial port;
    for (const KernelSpeed& row : KernelSpeeds) {
        SCOPED_TRACE(row.baud);
        TTermios t = AllBitsSet();
        port.SettingsToTermios(Settings(row.baud, 0x1011, 8, 0, 0), t);
        EXPECT_EQ(t.c_cflag & SpeedBits, row.code);
        EXPECT_EQ(t.c_cflag & InputSpeedBits, 0u) << "the input speed must follow the output speed";
        TLineSettings back{};
        // The rate starts at a value no row has, so a TermiosToSettings that skipped the field
        // would fail.
        back.BaudRate = -7;
        port.TermiosToSettings(t, back);
        EXPECT_EQ(back.BaudRate, row.baud);
    }
}

// A rate with no code goes out as BOTHER with the exact value in both speed words.
// TermiosToSettings reads it back from c_ospeed, down to a rate of 1 and up to 12000000.
TEST(Speed, RatesWithoutACodeGoExactlyThroughTheSpeedWords) {
    TBlockSerial port;
    for (int32_t baud : {74880, 250000, 31250, 1, 460801, 12000000}) {
        SCOPED_TRACE(baud);
        TTermios t = AllBitsSet();
        port.SettingsToTermios(Settings(baud, 0x1011, 8, 0, 0), t);
        EXPECT_EQ(t.c_cflag & SpeedBits, ExactSpeed);
        EXPECT_EQ(t.c_cflag & InputSpeedBits, 0u);
        EXPECT_EQ(t.c_ispeed, static_cast<uint32_t>(baud));
        EXPECT_EQ(t.c_ospeed, static_cast<uint32_t>(baud));
        TLineSettings back{};
        port.TermiosToSettings(t, back);
        EXPECT_EQ(back.BaudRate, baud);
    }
}

// A zero or negative rate writes speed code 0, which is B0, and leaves the speed words alone. The
// 777 marker proves they were not touched.
TEST(Speed, ZeroAndNegativeRatesGiveB0) {
    TBlockSerial port;
    for (int32_t baud : {0, -1, -115200}) {
        SCOPED_TRACE(baud);
        TTermios t = AllBitsSet();
        t.c_ospeed = 777;
        port.SettingsToTermios(Settings(baud, 0x1011, 8, 0, 0), t);
        EXPECT_EQ(t.c_cflag & SpeedBits, 0u);
        EXPECT_EQ(t.c_ospeed, 777u);
    }
}

// ---- TermiosToSettings ----

struct ReadBackCase {
    const char* name;
    uint32_t iflag, cflag, ospeed;
    uint32_t flagsBefore;
    int32_t baud;
    uint32_t flags;
    uint8_t dataBits, parity, stopBits;
};

TEST(TermiosToSettings, ReadsSpeedFormatAndFlowAndTouchesNothingElse) {
    // "kept" flags are never touched by the read. "owned" flags are recomputed from the
    // attributes, so a stale owned bit is cleared, as the "owned bits cleared" row shows.
    const uint32_t kept = FlagTransparent | FlagDtrEnable | FlagRtsEnable;
    const uint32_t owned = FlagRtsHandshake | FlagCtsOutFlow | FlagXonXoffOut | FlagXonXoffIn | FlagParityEnable;
    // For example, "odd without parity enable" has PARODD but no PARENB: Parity reads as 1, yet
    // FlagParityEnable stays off. "CS5" has speed field 0 and no kind bits, so it reads back rate
    // 0 and parity code 2.
    const ReadBackCase cases[] = {
        {"7E2 all flow", IXOFF, 0x1002 | CS7 | PARENB | CSTOPB | CRTSCTS, 0, kept, 115200, kept | owned, 7, 2, 2},
        {"odd without parity enable", 0, 0x000D | CS8 | PARODD, 0, kept, 9600, kept, 8, 1, 0},
        {"owned bits cleared", IXON | IXANY, 0x1008 | CS8, 0, kept | owned, 1000000, kept, 8, 2, 0},
        {"CS5", 0, CS5, 0, 0, 0, 0, 5, 2, 0},
        {"CS6 odd parity", 0, 0x000F | CS6 | PARENB | PARODD, 0, 0, 38400, FlagParityEnable, 6, 1, 0},
        {"mark", 0, 0x000D | CS8 | PARENB | PARODD | CMSPAR, 0, 0, 9600, FlagParityEnable, 8, 3, 0},
        {"space", 0, 0x000D | CS7 | PARENB | CMSPAR, 0, 0, 9600, FlagParityEnable, 7, 4, 0},
        {"space without parity enable", 0, 0x000D | CS8 | CMSPAR, 0, kept, 9600, kept, 8, 4, 0},
        {"exact rate", 0, ExactSpeed | CS8, 31250, kept, 31250, kept, 8, 2, 0},
    };
    TBlockSerial port;
    for (const ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTermios t{};
        t.c_iflag = c.iflag;
        t.c_cflag = c.cflag;
        t.c_ospeed = c.ospeed;
        // These fields get marker values that TermiosToSettings must leave exactly as set.
        TLineSettings s{};
        s.RecordLength = 28;
        s.Flags = c.flagsBefore;
        s.XonLimit = 7;
        s.XoffLimit = 8;
        s.XonChar = 'q';
        s.EventChar = 'e';
        port.TermiosToSettings(t, s);
        EXPECT_EQ(s.BaudRate, c.baud);
        EXPECT_EQ(s.Flags, c.flags);
        EXPECT_EQ(s.DataBits, c.dataBits);
        EXPECT_EQ(s.Parity, c.parity);
        EXPECT_EQ(s.StopBits, c.stopBits);
        EXPECT_EQ(s.RecordLength, 28u);
        EXPECT_EQ(s.XonLimit, 7);
        EXPECT_EQ(s.XoffLimit, 8);
        EXPECT_EQ(s.XonChar, 'q');
        EXPECT_EQ(s.EventChar, 'e');
    }
}

// ---- Configure, through the seam: the device reports given attributes ----

class ConfigureSeam : public ::testing::Test {
protected:
    // The device's start and stop characters are given distinct values so a later test can show
    // that Configure writes them back unchanged.
    void SetUp() override {
        std::memset(device.c_cc, 0, sizeof device.c_cc);
        device.c_cc[VSTART] = 0x05;
        device.c_cc[VSTOP] = 0x06;
        // Classic reads hand out a copy of device and are counted. The refusal test uses this
        // count to prove nothing was read.
        sys::calls().getAttributes = [this](int, TTermios* t) {
            *t = device;
            ++reads;
            return 0;
        };
        // Every attribute set through the classic request is kept in order, so tests can inspect
        // the last one written.
        sys::calls().setAttributes = [this](int, const TTermios* t) {
            written.push_back(*t);
            return 0;
        };
        // Exact reads are counted apart from classic ones, so a test can show they happen only for
        // a BOTHER speed field.
        sys::calls().getExactAttributes = [this](int, TTermios* t) {
            *t = device;
            ++exactReads;
            return 0;
        };
        sys::calls().setExactAttributes = [this](int, const TTermios* t) {
            writtenExact.push_back(*t);
            return 0;
        };
    }
    // Where termios2 is missing, as under qemu-arm.
    void withoutTermios2() {
        // Both termios2 calls fail as a kernel without them does, while the classic calls keep
        // working.
        sys::calls().getExactAttributes = [](int, TTermios*) {
            errno = ENOSYS;
            return -1;
        };
        sys::calls().setExactAttributes = [](int, const TTermios*) {
            errno = ENOSYS;
            return -1;
        };
    }
    // Members are destroyed in reverse order, so the guard is destroyed after port and after the
    // vectors and counters the lambdas capture.
    sys::ScopedCalls guard;
    TTermios device{};
    std::vector<TTermios> written;       // through TCSETS
    std::vector<TTermios> writtenExact;  // through TCSETS2
    // Only classic reads are counted here. The refusal test compares this count before and after a
    // rejected Configure.
    size_t reads = 0;                    // through TCGETS
    int exactReads = 0;
    TBlockSerial port;
};

// The rates 0, 9600 and 4000000 have codes and take exactly one classic write. The rates 74880 and
// 1 have none and take exactly one termios2 write.
TEST_F(ConfigureSeam, CodedRatesTakeTheClassicRequestAndExactRatesTermios2) {
    struct Row {
        int32_t baud;
        bool exact;
    };
    for (const Row r : {Row{9600, false}, {0, false}, {4000000, false}, {74880, true}, {1, true}}) {
        SCOPED_TRACE(r.baud);
        written.clear();
        writtenExact.clear();
        port.Configure(r.baud, 8, 'N', 0, false, false);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(written.size(), r.exact ? 0u : 1u);
        EXPECT_EQ(writtenExact.size(), r.exact ? 1u : 0u);
    }
}

// A coded rate is loaded through the classic read alone, which never calls the exact read. The
// speed words in the port's copy are then set from the code, replacing the device's 777.
TEST_F(ConfigureSeam, LoadReadsTheSpeedWordsOnlyForAnExactRate) {
    device.c_cflag = 0x1002 | CS8;  // 115200
    device.c_ispeed = device.c_ospeed = 777;
    port.LoadLineSettings();
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(exactReads, 0);
    EXPECT_EQ(port.LineSettings().BaudRate, 115200);
    EXPECT_EQ(port.Termios().c_ospeed, 115200u) << "the speed words follow the code, as termios2 gives them";
    EXPECT_EQ(port.Termios().c_ispeed, 115200u);

    // Only once the speed field says BOTHER does loading make one exact read and take the rate
    // from the speed words.
    device.c_cflag = ExactSpeed | CS8;
    device.c_ispeed = device.c_ospeed = 31250;
    port.LoadLineSettings();
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(exactReads, 1);
    EXPECT_EQ(port.LineSettings().BaudRate, 31250);
}

// Losing termios2 costs only the exact rates. A coded rate still takes the classic request, while
// an exact one records ENOSYS, writes nothing and raises the same error when raising is on.
TEST_F(ConfigureSeam, WithoutTermios2CodedRatesWorkAndAnExactRateFailsWithItsError) {
    withoutTermios2();
    port.Configure(1000000, 8, 'N', 0, false, false);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(written.size(), 1u);

    port.Configure(74880, 8, 'N', 0, false, false);
    EXPECT_EQ(port.LastError(), ENOSYS);
    EXPECT_EQ(written.size(), 1u) << "nothing reaches the device";
    port.SetRaiseExcept(true);
    try {
        port.Configure(74880, 8, 'N', 0, false, false);
        FAIL() << "no exception";
    } catch (const ETervaneError& e) {
        EXPECT_EQ(e.ErrorNumber, ENOSYS);
    }

    // A device left at an exact rate by another program cannot be read back here.
    device.c_cflag = ExactSpeed | CS8;
    // Raising is switched off again, so the ENOSYS from loading is only recorded.
    port.SetRaiseExcept(false);
    port.LoadLineSettings();
    EXPECT_EQ(port.LastError(), ENOSYS);
}

// Each row pairs Configure's arguments with the whole record they must produce. Lower-case 'e'
// gives parity code 2, and stop argument 1 gives stop code 1.
TEST_F(ConfigureSeam, FillsTheRecordForTheThreeUsualLines) {
    struct Row {
        int32_t baud, dataBits;
        char parity;
        int32_t stopBits;
        bool soft, hard;
        uint32_t flags;
        uint8_t parityCode, stopCode;
    };
    const Row rows[] = {
        {1000000, 8, 'N', 0, false, false, 0x1011, 0, 0},
        {115200, 7, 'e', 2, true, false, 0x1313, 2, 2},
        {9600, 8, 'O', 1, false, true, 0x2017, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        port.Configure(r.baud, r.dataBits, r.parity, r.stopBits, r.soft, r.hard);
        const TLineSettings& s = port.LineSettings();
        EXPECT_EQ(port.LastError(), ErrorNone);
        // These fixed fields must hold the same values whatever line is asked for. The limits
        // depend only on the input buffer size, which is left unset here.
        EXPECT_EQ(s.RecordLength, 28u);
        EXPECT_EQ(s.BaudRate, r.baud);
        EXPECT_EQ(s.Flags, r.flags);
        EXPECT_EQ(s.DataBits, r.dataBits);
        EXPECT_EQ(s.Parity, r.parityCode);
        EXPECT_EQ(s.StopBits, r.stopCode);
        EXPECT_EQ(s.XonLimit, 1024);
        EXPECT_EQ(s.XoffLimit, 1024);
        EXPECT_EQ(s.XonChar, 17);
        EXPECT_EQ(s.XoffChar, 19);
        EXPECT_EQ(s.ErrorChar, 0);
        EXPECT_EQ(s.EofChar, 0);
        EXPECT_EQ(s.EventChar, 0);
        EXPECT_EQ(s.Reserved, 0);
        EXPECT_EQ(s.Reserved2, 0);
        ASSERT_FALSE(written.empty());
        // The device's start and stop characters are never the record's.
        EXPECT_EQ(written.back().c_cc[VSTART], 0x05);
        EXPECT_EQ(written.back().c_cc[VSTOP], 0x06);
        // The port's own copy of the attributes must equal, byte for byte, what was last written
        // to the device.
        EXPECT_EQ(std::memcmp(&written.back(), &port.Termios(), sizeof(TTermios)), 0);
    }
}

// Each limit is the buffer size divided by four, kept in 16 bits. So 100 gives 25, and 7 gives 1
// after rounding down. 262144 gives 65536, which wraps to 0.
TEST_F(ConfigureSeam, FlowControlLimitsAreAQuarterOfTheInputBufferIn16Bits) {
    for (auto [size, limit] : {std::pair{4096, 1024}, {100, 25}, {262144, 0}, {7, 1}}) {
        port.SetInputBufferSize(size);
        port.Configure(9600, 8, 'N', 0, false, false);
        EXPECT_EQ(port.LineSettings().XonLimit, limit) << size;
        EXPECT_EQ(port.LineSettings().XoffLimit, limit) << size;
    }
}

// Upper and lower case letters map to the same code. Each row seeds different kind bits on the
// device: 'N' must keep them, and every other letter must overwrite them.
TEST_F(ConfigureSeam, ParityLetters) {
    struct Row {
        char letter;
        uint32_t deviceKind;  // PARODD and CMSPAR as the device reported them
        uint8_t code;
        bool parenb;
        uint32_t kind;  // PARODD and CMSPAR as written
    };
    const Row rows[] = {
        {'N', ParityKind, 0, false, ParityKind}, {'n', 0, 0, false, 0},
        {'O', CMSPAR, 1, true, PARODD},          {'o', 0, 1, true, PARODD},
        {'E', ParityKind, 2, true, 0},           {'e', PARODD, 2, true, 0},
        {'M', 0, 3, true, ParityKind},           {'m', CMSPAR, 3, true, ParityKind},
        {'S', PARODD, 4, true, CMSPAR},          {'s', ParityKind, 4, true, CMSPAR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("letter ") + r.letter + ", device bits " + std::to_string(r.deviceKind));
        // Each row writes to the device fresh, so the bits Configure reads are the ones this row
        // seeds.
        device.c_cflag = r.deviceKind;
        port.Configure(9600, 8, r.letter, 0, false, false);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(port.LineSettings().Parity, r.code);
        EXPECT_EQ((port.LineSettings().Flags & FlagParityEnable) != 0, r.parenb);
        EXPECT_EQ((written.back().c_cflag & PARENB) != 0, r.parenb);
        EXPECT_EQ(written.back().c_cflag & ParityKind, r.kind);
        // The read-back is checked only with parity on. With 'N' the kept kind bits would read
        // back as a code other than 0; mark bits, for example, read as 3.
        if (r.parenb) {
            TLineSettings back{};
            port.TermiosToSettings(written.back(), back);
            EXPECT_EQ(back.Parity, r.code) << "the parity written reads back as itself";
        }
    }
}

// Configure says no to a line it cannot set, and then changes nothing: not
// the device, not the record. The edges of what it takes go through, rate 0
// (B0, the request to hang up) among them.
TEST_F(ConfigureSeam, RefusesALineItCannotSet) {
    struct Row {
        int32_t baud, dataBits;
        char parity;
        int32_t stopBits;
        bool refused;
    };
    // Refused rows are data bits outside 5..8 (8 + 256 must not wrap to 8), letters other than N,
    // O, E, M and S in either case, stop codes outside 0..2, and negative rates. Rates 0, 1 and
    // INT32_MAX go through.
    const Row rows[] = {
        {9600, 4, 'N', 0, true},       {9600, 9, 'N', 0, true},  {9600, 16, 'N', 0, true},
        {9600, 0, 'N', 0, true},       {9600, -8, 'N', 0, true}, {9600, 8 + 256, 'N', 0, true},
        {9600, 8, 'x', 0, true},       {9600, 8, '\0', 0, true}, {9600, 8, 'P', 0, true},
        {9600, 8, '\xCE', 0, true},    {9600, 8, 'N', 3, true},  {9600, 8, 'N', -1, true},
        {9600, 8, 'N', 256, true},     {-1, 8, 'N', 0, true},    {-115200, 8, 'N', 0, true},
        {INT32_MIN, 8, 'N', 0, true},  {0, 5, 'S', 2, false},    {1, 8, 'm', 1, false},
        {INT32_MAX, 6, 'o', 0, false},
    };
    // A known good line is set first, so every refused call can be compared against it.
    port.Configure(57600, 7, 'E', 2, true, false);
    ASSERT_EQ(port.LastError(), ErrorNone);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.baud) + " " + std::to_string(r.dataBits) + " '" + r.parity + "' " +
                     std::to_string(r.stopBits));
        const TLineSettings settings = port.LineSettings();
        const TTermios attributes = port.Termios();
        // Reads and writes are snapshotted before the call, so a refusal that touched the device
        // in either way would show up.
        const size_t reads = this->reads, writes = written.size() + writtenExact.size();
        port.Configure(r.baud, r.dataBits, r.parity, r.stopBits, false, true);
        if (!r.refused) {
            EXPECT_EQ(port.LastError(), ErrorNone);
            EXPECT_EQ(port.LineSettings().DataBits, r.dataBits);
            EXPECT_EQ(port.LineSettings().StopBits, r.stopBits);
            continue;
        }
        EXPECT_EQ(port.LastError(), ErrorBadParameter);
        EXPECT_EQ(this->reads, reads) << "the device was read";
        EXPECT_EQ(written.size() + writtenExact.size(), writes) << "the device was set";
        EXPECT_EQ(std::memcmp(&port.LineSettings(), &settings, sizeof settings), 0);
        EXPECT_EQ(std::memcmp(&port.Termios(), &attributes, sizeof attributes), 0);

        // With raising on, the refusal throws ErrorBadParameter and still reads and writes
        // nothing.
        port.SetRaiseExcept(true);
        try {
            port.Configure(r.baud, r.dataBits, r.parity, r.stopBits, false, true);
            ADD_FAILURE() << "no exception";
        } catch (const ETervaneError& e) {
            EXPECT_EQ(e.ErrorNumber, ErrorBadParameter);
        }
        port.SetRaiseExcept(false);
        EXPECT_EQ(this->reads, reads);
        EXPECT_EQ(written.size() + writtenExact.size(), writes);
        // The last line set stays in force.
        EXPECT_EQ(std::memcmp(&port.LineSettings(), &settings, sizeof settings), 0);
    }
}

// The device rejects every classic write. Its errno becomes LastError, and in raising mode it
// becomes the exception's number.
TEST_F(ConfigureSeam, RejectedAttributesAreRecordedAndRaised) {
    sys::calls().setAttributes = [](int, const TTermios*) {
        errno = EINVAL;
        return -1;
    };
    port.Configure(9600, 8, 'N', 0, false, false);
    EXPECT_EQ(port.LastError(), EINVAL);
    port.SetRaiseExcept(true);
    try {
        port.Configure(9600, 8, 'N', 0, false, false);
        FAIL() << "no exception";
    } catch (const ETervaneError& e) {
        EXPECT_EQ(e.ErrorNumber, EINVAL);
    }
}

// ---- Configure without a device ----

TEST(ConfigureClosed, RecordsBadDescriptorAndRaisesWithAZeroRecord) {
    // The port has no device, so the attribute calls fail with EBADF.
    TBlockSerial port;
    port.Configure(9600, 8, 'N', 0, false, false);
    EXPECT_EQ(port.LastError(), EBADF);
    EXPECT_EQ(port.LineSettings().BaudRate, 9600) << "an unraised failure lets Configure go on";

    // In raising mode the failure throws, and the record is left all zero rather than at the 9600
    // line set before.
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.Configure(19200, 7, 'E', 0, true, true), ETervaneError);
    EXPECT_EQ(port.LastError(), EBADF);
    const TLineSettings zero{};
    EXPECT_EQ(std::memcmp(&port.LineSettings(), &zero, sizeof zero), 0);
}

// ---- Configure on a pty: what the device really holds ----

// Where termios2 is missing (qemu-arm, some kernels), exact rates cannot be
// set: their cases skip there, and only there.
bool Termios2Missing(int fd) {
    // Only ENOSYS counts as missing. Any other failure of TCGETS2 lets the exact-rate cases run.
    TTermios t{};
    return ioctl(fd, TCGETS2, &t) == -1 && errno == ENOSYS;
}

class ConfigurePty : public PtyPort {
protected:
    // Classic first: it works everywhere; termios2 only for the speed words of an exact rate.
    TTermios device() {
        // The classic read comes first. TCGETS2 is asked only when the speed field says BOTHER,
        // and it then overwrites the same structure with the speed words filled in.
        TTermios t{};
        EXPECT_EQ(ioctl(port.Handle(), TCGETS, &t), 0);
        if ((t.c_cflag & SpeedBits) == ExactSpeed) {
            EXPECT_EQ(ioctl(port.Handle(), TCGETS2, &t), 0);
        }
        return t;
    }
    struct Row {
        int32_t baud, dataBits;
        char parity;
        int32_t stopBits;
        bool soft, hard;
        uint32_t code;
        uint32_t size;  // checked on the object's record: a pty forces CS8 without parity
        bool parenb, parodd, cstopb;
    };
    // The device's own attributes are checked for speed, stop bits, flow and raw mode. Size and
    // parity are checked on the port's copy, then LoadLineSettings must read the same line back.
    void configureAndCheck(const Row& r) {
        port.Configure(r.baud, r.dataBits, r.parity, r.stopBits, r.soft, r.hard);
        ASSERT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();

        TTermios t = device();
        EXPECT_EQ(t.c_cflag & SpeedBits, r.code);
        EXPECT_EQ(t.c_cflag & InputSpeedBits, 0u);
        if (r.code == ExactSpeed) {
            EXPECT_EQ(t.c_ospeed, static_cast<uint32_t>(r.baud));
            EXPECT_EQ(t.c_ispeed, static_cast<uint32_t>(r.baud));
        }
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, r.cstopb);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, r.hard);
        EXPECT_EQ(t.c_iflag & SoftFlowBits, r.soft ? SoftFlowBits : 0u);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL), uint32_t{CREAD | CLOCAL | HUPCL});
        // IXON is left out because software flow sets it. The remaining raw input bits must be
        // clear either way.
        EXPECT_EQ(t.c_iflag & (RawInputBits & ~IXON), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & RawLocalBits, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);

        const TTermios& mine = port.Termios();
        EXPECT_EQ(mine.c_cflag & CSIZE, r.size);
        EXPECT_EQ((mine.c_cflag & PARENB) != 0, r.parenb);
        if (r.parenb) {
            EXPECT_EQ((mine.c_cflag & PARODD) != 0, r.parodd);
        }

        port.LoadLineSettings();
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(port.LineSettings().BaudRate, r.baud);
        // Stop code 1 sets CSTOPB, as the 9600 'O' row shows, so it reads back as 2. Only codes 0
        // and 2 survive the round trip.
        EXPECT_EQ(port.LineSettings().StopBits, r.cstopb ? 2 : 0);
        EXPECT_EQ((port.LineSettings().Flags & FlagRtsHandshake) != 0, r.hard);
        EXPECT_EQ((port.LineSettings().Flags & FlagXonXoffIn) != 0, r.soft);
    }
};

// Rate 0 writes speed code 0. It is read back as rate 0 like the others.
TEST_F(ConfigurePty, TheDeviceTakesSpeedStopBitsFlowAndRawMode) {
    const Row rows[] = {
        {115200, 7, 'e', 2, true, false, 0x1002, CS7, true, false, true},
        {9600, 8, 'O', 1, false, true, 0x000D, CS8, true, true, true},
        {57600, 6, 'n', 0, false, false, 0x1001, CS6, false, false, false},
        {460800, 8, 'N', 0, false, false, 0x1004, CS8, false, false, false},
        {0, 8, 'N', 0, false, false, 0x0000, CS8, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.baud);
        configureAndCheck(r);
    }
}

TEST_F(ConfigurePty, TheDeviceTakesTheCodesAbove460800) {
    // qemu-arm 7.2 passes the classic request on with every speed code above
    // B460800 turned into B0; the board's kernel keeps them.
    TTermios probe = device();
    // One speed code above 460800 is written straight to the device and read back, to see whether
    // this system keeps such codes.
    probe.c_cflag = (probe.c_cflag & ~SpeedBits) | 0x1008;
    ASSERT_EQ(ioctl(port.Handle(), TCSETS, &probe), 0);
    if ((device().c_cflag & SpeedBits) != 0x1008) {
        GTEST_SKIP()
            << "the classic termios request here turns the speed codes above 460800 into B0 (as qemu-arm 7.2 does)";
    }
    const Row rows[] = {
        {1000000, 8, 'N', 0, false, false, 0x1008, CS8, false, false, false},
        {500000, 7, 'o', 2, false, true, 0x1005, CS7, true, true, true},
        {4000000, 8, 'N', 0, false, false, 0x100F, CS8, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.baud);
        configureAndCheck(r);
    }
}

TEST_F(ConfigurePty, TheDeviceTakesExactRatesWithoutACode) {
    // Without termios2 no exact rate can be set here, so these cases are skipped.
    if (Termios2Missing(port.Handle()))
        GTEST_SKIP() << "termios2 (TCGETS2/TCSETS2) is missing here (ENOSYS), so no exact rate can be set";
    const Row rows[] = {
        {74880, 8, 'N', 0, false, false, ExactSpeed, CS8, false, false, false},
        {250000, 8, 'N', 0, false, false, ExactSpeed, CS8, false, false, false},
        {31250, 7, 'E', 1, true, false, ExactSpeed, CS7, true, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.baud);
        configureAndCheck(r);
    }
    // Back to a coded rate: the classic request clears the exact one.
    configureAndCheck({19200, 8, 'N', 0, false, false, 0x000E, CS8, false, false, false});
}

// This guard sits inside the fixture's scope. Only the exact write fails; the classic calls still
// reach the pty.
TEST_F(ConfigurePty, WithoutTermios2AnExactRateChangesNothing) {
    sys::ScopedCalls guard;
    sys::calls().setExactAttributes = [](int, const TTermios*) {
        errno = ENOSYS;
        return -1;
    };
    port.Configure(57600, 7, 'E', 0, false, false);
    ASSERT_EQ(port.LastError(), ErrorNone);
    const TTermios before = device();

    // Hardware flow is asked for here, so a partial write would show up as RTS handshake in the
    // record reloaded from the device.
    port.Configure(74880, 8, 'N', 0, false, true);
    EXPECT_EQ(port.LastError(), ENOSYS);
    const TTermios after = device();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the device kept its attributes";
    port.LoadLineSettings();
    EXPECT_EQ(port.LineSettings().BaudRate, 57600);
    EXPECT_EQ(port.LineSettings().Flags & FlagRtsHandshake, 0u);
}

TEST_F(ConfigurePty, MarkAndSpaceParityAreAskedForAsStickParity) {
    // Mark must set both kind bits and space only CMSPAR, each alongside PARENB, in the copy
    // Configure wrote.
    for (const auto& [letter, kind] : {std::pair{'M', ParityKind}, {'s', uint32_t{CMSPAR}}}) {
        SCOPED_TRACE(letter);
        port.Configure(9600, 7, letter, 0, false, false);
        ASSERT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        EXPECT_EQ(port.Termios().c_cflag & (PARENB | ParityKind), PARENB | kind);
        // A pty runs without parity whatever it is asked: that is its answer, no error.
        port.LoadLineSettings();
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(device().c_cflag & PARENB, 0u);
        EXPECT_EQ(port.LineSettings().Flags & FlagParityEnable, 0u);
    }
}

TEST_F(ConfigurePty, LeavesTheDevicesStartAndStopCharacters) {
    // The start and stop characters are set on the device directly, then Configure runs with
    // software flow on. It must write back the device's characters, not values of its own.
    TTermios t = device();
    t.c_cc[VSTART] = 0x01;
    t.c_cc[VSTOP] = 0x02;
    ASSERT_EQ(ioctl(port.Handle(), TCSETS, &t), 0);
    port.Configure(9600, 8, 'N', 0, true, false);
    t = device();
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);
}

}  // namespace
}  // namespace tervane::test
