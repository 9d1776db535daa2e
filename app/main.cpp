/*
 * Turns the command line into TForm1's static settings, then builds and runs the GUI application
 * with that one window. --help, --list and --version print to stdout and exit 0 before any window
 * exists; a bad option goes through Usage, which exits 2. Options that take a value share one
 * table of name and apply function, so each accepts both a separate argument and the "=" form.
 * Parsing has to come first: FormCreate reads Rs485, and the first click reads the device, rate
 * and low latency.
 */
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Form1.h"
#include "MainIcon.h"
#include "tervane/SerialPorts.h"
#include "tervane/gui/Application.h"

namespace {

constexpr const char* Help =
    "usage: tervane-terminal [--device PATH|rfc2217://HOST:PORT|socket://HOST:PORT]\n"
    "                        [--baud RATE] [--rs485] [--low-latency]\n"
    "       tervane-terminal --list | --help | --version\n"
    "\n"
    "A serial terminal: a click on the button, or Enter in the text field,\n"
    "sends the field as a line ending in CR LF; every line received appears\n"
    "in the log, which the mouse wheel scrolls.\n"
    "\n"
    "  --device PATH  the serial device (default /dev/ttyUSB0), used as given,\n"
    "                 e.g. /dev/ttyACM0 or /dev/serial/by-id/...; or a port\n"
    "                 on another machine behind a serial-to-network server\n"
    "                 such as ser2net: rfc2217://HOST:PORT (RFC 2217, which\n"
    "                 sets the remote line too) or socket://HOST:PORT (plain\n"
    "                 TCP); an IPv6 address goes in brackets, [::1]:PORT\n"
    "  --baud RATE    the line rate in baud (default 1000000), any positive\n"
    "                 rate the device takes; always 8 data bits, no parity,\n"
    "                 one stop bit, no flow control; over rfc2217:// it is\n"
    "                 sent to the server, over socket:// the server's own\n"
    "                 setting stays\n"
    "  --rs485        the kernel's RS-485 mode: the driver switches the\n"
    "                 transceiver with RTS (on while sending), its other\n"
    "                 settings at the kernel's defaults\n"
    "  --low-latency  asks the driver for low latency; an FTDI adapter's\n"
    "                 latency timer goes to 1 ms and back when the port closes\n"
    "  --list         the serial devices present, one a line with their\n"
    "                 driver, USB ids, serial number and stable names\n"
    "  --help         this text\n"
    "  --version      the program's and the library's version\n"
    "\n"
    "The device is opened on the first click, under a lock file in /var/lock\n"
    "(LCK.. and the path after /dev/, folders joined by '_': /dev/ttyACM0 locks\n"
    "as LCK..ttyACM0, /dev/serial/by-id/x as LCK..serial_by-id_x). A lock file\n"
    "whose owner process is gone is removed; one whose owner still runs keeps\n"
    "the device from being opened. While open, the device is in exclusive\n"
    "mode: programs that only open it (screen, a shell redirect) are refused.\n"
    "Closing the window frees the device.\n"
    "A port on another machine takes no lock file: its server lets one\n"
    "client in at a time.\n"
    "\n"
    "A device that cannot do what --rs485 or --low-latency asks (every\n"
    "pseudo-terminal, the demo's device included, and most USB adapters for\n"
    "RS-485) shows the error at the first click and stays closed.\n";

// A positive decimal number that fits the library's 32-bit rate.
bool ParseRate(const std::string& text, int32_t& rate) {
    // Ten digits at most: 2147483647, the largest rate, has ten, so stoll never overflows, and a
    // sign, space or empty text fails here instead of inside stoll.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long long value = std::stoll(text);
    // Zero fails, and so does a ten-digit value beyond the 32-bit range, such as 3000000000,
    // before the cast could wrap it.
    if (value <= 0 || value > INT32_MAX) return false;
    // The rate is written only on success.
    rate = static_cast<int32_t>(value);
    return true;
}

// Writes the problem and a hint to stderr, then exits with status 2; callers rely on it never
// returning and go on as if the value were good.
[[noreturn]] void Usage(const std::string& problem) {
    std::cerr << "tervane-terminal: " << problem << "\nTry 'tervane-terminal --help'.\n";
    std::exit(2);
}

// Sets the window's device, rate and line modes from the command line; --help and
// --version print and end the program.
void ParseOptions(int argc, char** argv) {
    // Each option with a value; "--name VALUE" and "--name=VALUE" both work.
    struct TValueOption {
        const char* Name;
        void (*Apply)(const std::string&);
    };
    // Lambdas without captures convert to the plain function pointers the table stores; being
    // static, the table is built once.
    static const TValueOption valueOptions[] = {
        {"--device",
         [](const std::string& v) {
             // An empty value, as from "--device=", is refused; any other text is kept unchecked
             // until the first click opens it.
             if (v.empty()) Usage("--device needs a path or a network port");
             TForm1::DevicePath = v;
         }},
        {"--baud",
         [](const std::string& v) {
             // ParseRate writes straight into TForm1::Baud and leaves it as it was when the text
             // is refused.
             if (!ParseRate(v, TForm1::Baud)) Usage("--baud needs a positive decimal rate, not '" + v + "'");
         }},
    };
    // Arguments are handled left to right: a repeated --device or --baud keeps its last value, and
    // an option that exits ends the program at its own place, before any later argument is
    // checked.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            std::cout << Help;
            std::exit(0);
        }
        if (argument == "--list") {
            for (const tervane::TSerialPortDetails& port : tervane::ListSerialPortDetails())
                std::cout << tervane::DescribeSerialPort(port) << '\n';
            std::exit(0);
        }
        if (argument == "--version") {
            // A temporary port object is built only to ask for its version text.
            std::cout << "tervane-terminal, " << tervane::TBlockSerial().VersionText() << '\n';
            std::exit(0);
        }
        if (argument == "--rs485") {
            TForm1::Rs485 = true;
            continue;
        }
        if (argument == "--low-latency") {
            TForm1::LowLatency = true;
            continue;
        }
        bool known = false;
        for (const TValueOption& option : valueOptions) {
            const std::string name = option.Name;
            // An exact match takes the next argument, "--baud=9600" takes the rest after '=', and
            // "--baudx" matches neither and ends as unknown.
            if (argument == name) {
                // The next argument is taken whatever it is: "--device --rs485" sets the path to
                // "--rs485".
                if (i + 1 >= argc) Usage(name + " needs a value");
                option.Apply(argv[++i]);
            } else if (argument.starts_with(name + "=")) {
                option.Apply(argument.substr(name.size() + 1));
            } else {
                continue;
            }
            known = true;
            break;
        }
        if (!known) Usage("unknown option '" + argument + "'");
    }
}

}  // namespace

int main(int argc, char** argv) {
    ParseOptions(argc, argv);

    tervane::gui::TApplication application;
    application.SetScaled(true);
    application.Initialize(MAINICON);
    application.CreateForm(Form1);
    application.Run();
}
