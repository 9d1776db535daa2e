#!/usr/bin/env python3
"""pyserial's RFC 2217 client for the cross-check in NetworkPortTest.

Arguments: URL BAUD DATABITS PARITY STOPBITS XONXOFF RTSCTS. Opens the port with
those settings and prints "ready"; sends every byte value (the test's
pattern), reads as many bytes back and prints them in hex; closes.

ser2net does not answer SET-CONTROL requests for a pty (it has no modem lines),
and pyserial waits for that answer on open unless told not to: hence
ign_set_control.
"""
import sys

try:
    import serial
except ImportError:
    print("missing pyserial", flush=True)
    sys.exit(0)

PATTERN = bytes(range(256)) + b"\xff\xffx\xff"


def main():
    url, baud, data_bits, parity, stop_bits, xonxoff, rtscts = sys.argv[1:8]
    port = serial.serial_for_url(url + "?ign_set_control", baudrate=int(baud), bytesize=int(data_bits),
                                 parity=parity, stopbits=int(stop_bits), xonxoff=xonxoff == "1",
                                 rtscts=rtscts == "1", timeout=5)
    print("ready", flush=True)
    port.write(PATTERN)
    print(port.read(len(PATTERN)).hex(), flush=True)
    port.close()


main()
