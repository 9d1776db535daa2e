#!/usr/bin/env python3
"""pyserial as a user calls it: read, write, readline.

Same protocol as the C++ subjects (bench/SubjectMain.h): arguments WORKLOAD
DEVICE DATAFILE COUNT, "ready" once the port is open, then one result line.
"""
import sys
import time

import serial

TIMEOUT_S = 10
BLOCK = 64 * 1024
LINE_LENGTH = 40
ROUND_TRIP_LENGTH = 16


def mismatch(got, want):
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return f"bytes differ at offset {at} (got {len(got)}, want {len(want)})"


def run(port, workload, data, count):
    print("ready", flush=True)
    if workload == "empty":
        return "ok"
    if workload == "bulk-receive":
        parts = []
        start, cpu = time.monotonic(), time.process_time()
        for at in range(0, len(data), BLOCK):
            want = min(BLOCK, len(data) - at)
            part = port.read(want)
            if len(part) != want:
                raise RuntimeError("read came back short")
            parts.append(part)
        stop, cpu = time.monotonic(), time.process_time() - cpu
        got = b"".join(parts)
        if got != data:
            raise RuntimeError(mismatch(got, data))
        return f"ok seconds={stop - start:.6f} cpu_seconds={cpu:.6f}"
    if workload == "bulk-send":
        start = time.monotonic()
        for at in range(0, len(data), BLOCK):
            port.write(data[at:at + BLOCK])
        ack = port.read(1)
        stop = time.monotonic()
        if ack != b"K":
            raise RuntimeError("the peer found the bytes it received wrong")
        return f"ok seconds={stop - start:.6f}"
    if workload == "lines":
        stride = LINE_LENGTH + 2
        bad = None
        start = time.monotonic()
        for i in range(count):
            line = port.readline()
            if bad is None and line != data[i * stride:(i + 1) * stride]:
                bad = i
        stop = time.monotonic()
        if bad is not None:
            raise RuntimeError(f"line {bad} differs")
        return f"ok seconds={stop - start:.6f}"
    if workload == "long-line":
        start = time.monotonic()
        line = port.readline()
        stop = time.monotonic()
        if line != data + b"\r\n":
            raise RuntimeError(mismatch(line, data + b"\r\n"))
        return f"ok seconds={stop - start:.6f}"
    if workload == "round-trip":
        micros = []
        for i in range(count):
            sent = data[i * ROUND_TRIP_LENGTH:(i + 1) * ROUND_TRIP_LENGTH]
            start = time.monotonic()
            port.write(sent)
            back = port.readline()
            micros.append((time.monotonic() - start) * 1e6)
            if back != sent:
                raise RuntimeError(f"echo {i} differs")
        micros.sort()
        at = lambda q: micros[min(len(micros) - 1, int(q * len(micros)))]
        return f"ok median_us={at(0.5):.3f} p99_us={at(0.99):.3f}"
    raise RuntimeError("unknown workload " + workload)


def main():
    workload, device, datafile, count = sys.argv[1:5]
    try:
        with open(datafile, "rb") as f:
            data = f.read()
        if "://" in device:
            # A port on another machine (tools/run-benchmarks --network). ser2net does not answer
            # SET-CONTROL for a pty, on which pyserial's open would wait.
            port = serial.serial_for_url(device + "?ign_set_control", 115200, bytesize=8, parity="N", stopbits=1,
                                         timeout=TIMEOUT_S)
        else:
            port = serial.Serial(device, 115200, bytesize=8, parity="N", stopbits=1, timeout=TIMEOUT_S)
        print(run(port, workload, data, int(count)), flush=True)
        port.close()
    except Exception as error:  # every failure becomes the result line
        print(f"fail {error}", flush=True)
        sys.exit(1)


main()
