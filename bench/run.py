#!/usr/bin/env python3
"""Runs every workload on every subject and prints the results as a markdown table.

Each measurement gets a fresh pty pair: the subject opens the slave, the peer
(tervane-bench-peer) works on the master. Figures are medians over the
repetitions; within a repetition the subjects take turns workload by workload,
so a noisy moment of the shared machine hits them alike. Every byte is checked
in every run; a failed check fails the whole run (exit status 1).

Run it through tools/run-benchmarks, which builds the programs and, as root,
starts this in a private mount namespace: libserialport is given the pty under
a tty-style name on a private tmpfs, and the terminal of W7 a private /dev
and lock directory.
"""
import argparse
import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SUBJECTS = ["raw", "Tervane", "Tervane ReadChunk", "Boost.Asio", "libserialport", "pyserial"]
PEERS = ["Boost.Asio", "libserialport", "pyserial"]
PROGRAMS = {"raw": "raw", "Tervane": "tervane", "Tervane ReadChunk": "tervane-chunk", "Boost.Asio": "asio",
            "libserialport": "libserialport"}
# A user who reads chunk by chunk is measured on bulk receive only; the rest of
# that program is the Tervane subject's.
W1_ONLY = {"Tervane ReadChunk"}
# --baseline adds the Tervane subjects once more, built from other sources
# (the code before a change): their figures in the same run show what it did.
BEFORE = " before"
WORKLOADS = ["W1", "W2", "W3", "W4", "W5", "W6", "W7"]
MiB = 1024 * 1024

# libserialport finds a port by its /sys/class/tty entry; both names live on
# tmpfs mounts private to this process's mount namespace.
SP_LINK = "/dev/shm/ttyBench0"
SP_SYS_ENTRY = "/sys/class/tty/shm/ttyBench0"
# The terminal's device: a link on the private /dev that W7 makes, whose lock
# file LCK..ttyBench1 goes to the private /run/lock.
TERMINAL_DEVICE = "/dev/ttyBench1"
PRIVATE_DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")


class Sizes:
    def __init__(self, tiny):
        self.bulk = 256 * 1024 if tiny else 64 * MiB
        self.lines = 2000 if tiny else 500_000
        self.round_trips = 200 if tiny else 20_000
        self.long_lines = (64 * 1024, 256 * 1024) if tiny else (4 * MiB, 16 * MiB)
        self.strace_lines = 2000 if tiny else 100_000
        # Instruction counts run under callgrind, some fifty times slower.
        self.counted_bulk = 256 * 1024 if tiny else 16 * MiB
        self.counted_lines = 2000 if tiny else 100_000
        self.window_seconds = 1 if tiny else 30
        self.long_window_line = MiB if tiny else 16 * MiB
        # pyserial's readline asks the system for one byte at a time: fewer
        # lines, and one long line of a sixteenth of the smaller size, keep it
        # to minutes. Its figures are per line and per second all the same.
        self.pyserial_lines = 2000 if tiny else 20_000
        self.pyserial_long = self.long_lines[0] // (1 if tiny else 16)


class Failure(Exception):
    pass


class Bench:
    def __init__(self, build, sizes, work, namespace, baseline=None, workloads=WORKLOADS):
        self.build = build
        self.baseline = baseline
        self.workloads = workloads
        self.sizes = sizes
        self.work = work
        self.namespace = namespace
        self.failures = []
        self.files = {}

    # ---- data -------------------------------------------------------------
    def make_data(self):
        s = self.sizes
        printable = bytes(range(33, 127))
        table = bytes(printable[i % len(printable)] for i in range(256))

        def text(n):
            return os.urandom(n).translate(table)

        def lines(count, length):
            body = text(count * length)
            return b"".join(body[i * length:(i + 1) * length] + b"\r\n" for i in range(count))

        self.write("bulk", os.urandom(s.bulk))
        self.write("lines", lines(s.lines, 40))
        self.write("round-trip", lines(s.round_trips, 14))
        for n in set(s.long_lines + (s.pyserial_long,)):
            self.write(f"long-{n}", text(n))
        self.write("empty", b"")

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        self.files[name] = path

    def head(self, source, name, size):
        """The first size bytes of a data file, as a data file of its own; returns its name."""
        if name not in self.files or os.path.getsize(self.files[name]) != size:
            with open(self.files[source], "rb") as f:
                self.write(name, f.read(size))
        return name

    # ---- one measurement --------------------------------------------------
    def subject_command(self, subject, workload, device, datafile, count):
        args = [workload, device, datafile, str(count)]
        if subject == "pyserial":
            # Debian's interpreter, which has Debian's pyserial.
            return ["/usr/bin/python3", os.path.join(HERE, "pyserial_subject.py")] + args
        return [self.program(subject)] + args

    def program(self, subject):
        if subject.endswith(BEFORE):
            return os.path.join(self.baseline, "bench", "tervane-bench-" + PROGRAMS[subject[:-len(BEFORE)]])
        return os.path.join(self.build, "bench", "tervane-bench-" + PROGRAMS[subject])

    def measure(self, subject, workload, peer_mode, data, count, tool=()):
        """Runs one subject once, under tool (a command prefix) when one is given; returns its result
        fields, or None when it cannot do the workload."""
        master, slave = os.openpty()
        tty.setraw(slave)
        device = os.ttyname(slave)
        if subject == "libserialport":
            if os.path.lexists(SP_LINK):
                os.unlink(SP_LINK)
            os.symlink(device, SP_LINK)
            device = SP_LINK
        command = list(tool) + self.subject_command(subject, workload, device, self.files[data], count)
        peer = subprocess.Popen([os.path.join(self.build, "bench", "tervane-bench-peer"), peer_mode,
                                 self.files[data], str(master)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, pass_fds=(master,))
        run = subprocess.Popen(command, stdout=subprocess.PIPE, bufsize=0)
        try:
            ready = read_line(run.stdout.fileno(), 60)
            if ready != "ready":
                raise Failure(ready or "the subject ended before it was ready")
            peer.stdin.write("go\n")
            peer.stdin.flush()
            result = run.communicate(timeout=600)[0].decode().strip()
            if result.startswith("none"):
                return None
            if not result.startswith("ok"):
                raise Failure(result or f"the subject ended with status {run.returncode}")
            peer_result = peer.communicate(timeout=30)[0].strip()
            if peer_result != "ok":
                raise Failure("peer: " + peer_result)
            return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", result)}
        except subprocess.TimeoutExpired:
            raise Failure("no result within the time limit")
        finally:
            for p in (run, peer):
                if p.poll() is None:
                    p.kill()
                p.wait()
            os.close(master)
            os.close(slave)

    def available(self, subject):
        """Whether the subject can run here: libserialport needs the private mounts, and an optional peer
        that is not installed is left out."""
        if subject == "libserialport" and not self.namespace:
            return False
        if subject == "pyserial":
            return subprocess.run(["/usr/bin/python3", "-c", "import serial"], stderr=subprocess.DEVNULL).returncode == 0
        return os.path.exists(self.program(subject))

    def runs(self, subject, label):
        return self.available(subject) and (subject.removesuffix(BEFORE) not in W1_ONLY or label == "W1")

    def try_measure(self, label, subject, *args, **kwargs):
        try:
            return self.measure(subject, *args, **kwargs)
        except Failure as failure:
            self.failures.append(f"{label} {subject}: {failure}")
            print(f"FAILED {label} {subject}: {failure}", file=sys.stderr)
            return "failed"

    # ---- the workloads ----------------------------------------------------
    def run(self, repetitions):
        s = self.sizes
        plan = [  # label, workload, peer mode, data file, count for the subject
            ("W1", "bulk-receive", "send-bulk", "bulk", 0),
            ("W2", "bulk-send", "receive", "bulk", 0),
            ("W3", "lines", "send-lines", "lines", s.lines),
            ("W4", "round-trip", "echo", "round-trip", s.round_trips),
            ("W6a", "long-line", "send-long", f"long-{s.long_lines[0]}", 0),
            ("W6b", "long-line", "send-long", f"long-{s.long_lines[1]}", 0),
        ]
        plan = [p for p in plan if p[0][:2] in self.workloads]
        runnable = [x for x in SUBJECTS if self.available(x)]
        samples = {}
        for rep in range(repetitions):
            print(f"repetition {rep + 1} of {repetitions}", file=sys.stderr)
            for label, workload, peer_mode, data, count in plan:
                turn = runnable[rep % len(runnable):] + runnable[:rep % len(runnable)]
                for subject in turn:
                    if not self.runs(subject, label):
                        continue
                    d, c = data, count
                    if subject == "pyserial" and workload == "lines":
                        d, c = self.pyserial_lines_file(), s.pyserial_lines
                    if subject == "pyserial" and workload == "long-line":
                        if label == "W6b":
                            continue
                        d = f"long-{s.pyserial_long}"
                    result = self.try_measure(label, subject, workload, peer_mode, d, c)
                    samples.setdefault((label, subject), []).append(result)
        return samples

    def pyserial_lines_file(self):
        return self.head("lines", "lines-pyserial", self.sizes.pyserial_lines * 42)

    def system_calls(self):
        """W5: system calls per received line of W3, by call, less those of an empty run."""
        if not shutil.which("strace") or "W5" not in self.workloads:
            return {}
        out = {}
        for subject in SUBJECTS:
            if not self.runs(subject, "W5"):
                continue
            lines = self.sizes.strace_lines
            if subject == "pyserial":
                lines = min(lines, self.sizes.pyserial_lines) // 10
            data = self.head("lines", "lines-strace", lines * 42)
            counts = []
            for workload, peer_mode, d, n in (("lines", "send-lines", data, lines), ("empty", "send-lines", "empty", 0)):
                trace = os.path.join(self.work, "strace.txt")
                result = self.try_measure("W5", subject, workload, peer_mode, d, n,
                                          tool=["strace", "-f", "-c", "-o", trace, "--"])
                if result is None or result == "failed":
                    counts = None
                    break
                counts.append(parse_strace(trace))
            if counts:
                full, empty = counts
                out[subject] = {call: (n - empty.get(call, 0)) / lines for call, n in full.items()}
        return out

    def instructions(self):
        """Instructions of the library's read call alone (each subject wraps it in Counted), under
        callgrind, which load does not move: per byte of W1, per line of W3. One run each."""
        s = self.sizes
        plan = [  # label, workload, peer mode, data file, count for the subject, bytes or lines read
            ("W1", "bulk-receive", "send-bulk", self.head("bulk", "bulk-counted", s.counted_bulk), 0, s.counted_bulk),
            ("W3", "lines", "send-lines", self.head("lines", "lines-counted", s.counted_lines * 42), s.counted_lines,
             s.counted_lines),
        ]
        counts = {}
        for label, workload, peer_mode, data, count, amount in plan:
            if label not in self.workloads:
                continue
            for subject in SUBJECTS:
                if subject == "pyserial" or not self.runs(subject, label):
                    continue
                out = os.path.join(self.work, "callgrind.out")
                # glibc copies and fills blocks of a few KiB with x86's rep movsb / stosb, which callgrind counts
                # as one instruction per byte; so that a copy counts as the vector loop a small core runs, every
                # subject gets the vector loops at every size.
                vector_loops = "glibc.cpu.x86_rep_movsb_threshold=4294967296:glibc.cpu.x86_rep_stosb_threshold=4294967296"
                tool = ["env", "GLIBC_TUNABLES=" + vector_loops, "valgrind", "-q", "--tool=callgrind",
                        "--collect-atstart=no", f"--callgrind-out-file={out}", "--"]
                result = self.try_measure(label, subject, workload, peer_mode, data, count, tool=tool)
                counts[(label, subject)] = result if result in (None, "failed") else callgrind_total(out) / amount
        return counts

    def window(self):
        """W7: the terminal under Xvfb, with an AT-SPI client asking it questions.

        CPU idle and with 50 lines a second; with 1,000 lines a second the lag
        from a line's write to its entry in the log (seen through AT-SPI's
        text-changed events), CPU and resident memory; and the longest time the
        window leaves an AT-SPI query unanswered (one every 50 ms) while the
        peer streams 200 KB/s without line ends and after one long line. The
        X server answers X requests for a frozen client too; an AT-SPI call is
        answered by the program's own main loop only.
        """
        if "W7" not in self.workloads:
            return None, "not asked for"
        if not self.namespace:
            return None, "needs root (a private mount namespace for /dev and /run/lock)"
        for tool in ("Xvfb", "xdotool", "dbus-daemon"):
            if not shutil.which(tool):
                return None, f"{tool} is missing"
        terminal = os.path.join(self.build, "app", "tervane-terminal")
        if not os.path.exists(terminal):
            return None, "the terminal is not built"
        try:
            import gi
            gi.require_version("Atspi", "2.0")
            from gi.repository import Atspi, GLib
        except (ImportError, ValueError) as error:
            return None, f"AT-SPI for Python is missing ({error})"
        # Every measurement before this one is done: /dev can go private now.
        enter_private_dev()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tervane-bench-lock", "/run/lock"], check=True)
        master, slave = os.openpty()
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), TERMINAL_DEVICE)
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        bus_r, bus_w = os.pipe()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={bus_w}"],
                               pass_fds=(bus_w,), stderr=subprocess.DEVNULL)
        os.close(bus_w)
        program = None
        try:
            display = ":" + os.read(read_fd, 64).decode().strip()
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = os.read(bus_r, 4096).decode().strip()
            env = dict(os.environ, DISPLAY=display, GTK_MODULES="gail:atk-bridge")
            env.pop("NO_AT_BRIDGE", None)
            program = subprocess.Popen([terminal, "--device", TERMINAL_DEVICE, "--baud", "115200"], env=env,
                                       stderr=subprocess.DEVNULL)
            window = ""
            for _ in range(200):
                window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid), "--name", "^Form1$"],
                                        env=env, capture_output=True, text=True).stdout.strip()
                if window:
                    break
                time.sleep(0.05)
            if not window:
                return None, "the terminal's window did not appear"
            window = window.splitlines()[0]
            time.sleep(1)
            figures = {"idle": cpu_share(program.pid, self.sizes.window_seconds)}
            # A click on the button opens the port and sends the field's text with CR LF.
            subprocess.run(["xdotool", "mousemove", "--window", window, "95", "53", "click", "1"], env=env, check=True)
            got = b""
            deadline = time.monotonic() + 10
            while not got.endswith(b"\r\n") and time.monotonic() < deadline:
                got += os.read(master, 64)
            if not got.endswith(b"\r\n"):
                self.failures.append(f"W7: the click sent {got!r}, no line")
                return None, "the click did not open the port"
            with Sender(master, lambda n: b"line %06d of the peer, fifty a second\r\n" % n, 50):
                figures["busy"] = cpu_share(program.pid, self.sizes.window_seconds)

            Atspi.init()
            # A frozen window is what is measured: a query waits for its answer.
            Atspi.set_timeout(600_000, 600_000)
            memo = find_memo(Atspi, program.pid)
            if memo is None:
                return None, "the terminal is not seen through AT-SPI (GTK 2's bridge, libatk-adaptor, missing?)"
            figures.update(self.window_lag(Atspi, GLib, program.pid, master))
            figures.update(self.window_answers(Atspi, memo, master))
            if program.poll() is not None:
                self.failures.append("W7: the terminal ended while measured")
            return figures, None
        finally:
            if program and program.poll() is None:
                program.terminate()
                program.wait()
            for p in (xvfb, bus):
                p.terminate()
                p.wait()
            os.close(master)
            os.close(slave)
            os.close(read_fd)
            os.close(bus_r)
            subprocess.run(["umount", "--lazy", "/dev"], check=False)

    def window_lag(self, Atspi, GLib, pid, master):
        """1,000 lines a second: when each shows in the log, CPU, resident memory."""
        sent = {}
        shown = {}
        order = []
        number = re.compile(r"line (\d{6}) of the peer, a thousand")

        def inserted(event):
            now = time.monotonic()
            for n in number.findall(event.any_data or ""):
                n = int(n)
                shown.setdefault(n, now)
                order.append(n)

        listener = Atspi.EventListener.new(inserted)
        listener.register("object:text-changed:insert")
        seconds = self.sizes.window_seconds
        rss_start = resident_mb(pid)
        cpu_start, clock_start = run_ns(pid), time.monotonic()

        def line(n):
            sent[n] = time.monotonic()
            return b"line %06d of the peer, a thousand a second\r\n" % n

        sender = Sender(master, line, 1000, limit=1000 * seconds)
        sender.start()
        run_loop_until(GLib, lambda: not sender.is_alive(), seconds + 60)
        # The last lines show within a tick or two; wait for them, not forever.
        run_loop_until(GLib, lambda: len(shown) >= len(sent), 3)
        cpu = (run_ns(pid) - cpu_start) / ((time.monotonic() - clock_start) * 1e9) * 100
        rss_end = resident_mb(pid)
        listener.deregister("object:text-changed:insert")
        lags = sorted((shown[n] - sent[n]) * 1000 for n in sent if n in shown)
        lost = len(sent) - len(lags)
        if lost or order != sorted(order):
            self.failures.append(f"W7: {lost} of {len(sent)} lines not shown" if lost else "W7: lines shown out of order")
        if not lags:
            return {}
        return {"lag_median": statistics.median(lags), "lag_p99": lags[min(len(lags) - 1, int(len(lags) * 0.99))],
                "lines": len(sent), "fast_cpu": cpu, "rss_start": rss_start, "rss_end": rss_end}

    def window_answers(self, Atspi, memo, master):
        """The longest unanswered query, streaming without line ends and after one long line."""
        seconds = self.sizes.window_seconds
        stream = bytes(i for i in range(256) if i not in (10, 13)) * 4
        with Sender(master, lambda n: stream, 200_000 / len(stream)):
            streaming = longest_unanswered(Atspi, memo, lambda: False, seconds)
        # The streamed line ends and is shown cut, before the long line starts.
        before = Atspi.Text.get_character_count(memo)
        write_all(master, b"\r\n")
        deadline = time.monotonic() + 10
        while Atspi.Text.get_character_count(memo) <= before + 65536 and time.monotonic() < deadline:
            time.sleep(0.05)
        size = self.sizes.long_window_line
        before = Atspi.Text.get_character_count(memo)
        piece = b"x" * 65536

        def send_long():
            for _ in range(size // len(piece)):
                write_all(master, piece)
            write_all(master, b"\r\n")

        writer = threading.Thread(target=send_long)
        writer.start()
        shown_at = []

        def entry_shown():
            if not shown_at and Atspi.Text.get_character_count(memo) > before + 65536:
                shown_at.append(time.monotonic())
            # A few seconds more: GTK lays the entry out in the idle time after it shows.
            return bool(shown_at) and time.monotonic() > shown_at[0] + 3

        long_line = longest_unanswered(Atspi, memo, entry_shown, 120)
        writer.join()
        if not shown_at:
            self.failures.append(f"W7: the line of {size / MiB:g} MiB was not shown within two minutes")
        return {"streaming_ms": streaming, "long_line_ms": long_line}


class Sender(threading.Thread):
    """Writes make(n) to the pty master rate times a second until stopped or limit writes went out."""

    def __init__(self, master, make, rate, limit=None):
        super().__init__()
        self.master, self.make, self.rate, self.limit = master, make, rate, limit
        self.stop = threading.Event()

    def run(self):
        n = 0
        next_at = time.monotonic()
        while not self.stop.is_set() and (self.limit is None or n < self.limit):
            write_all(self.master, self.make(n))
            n += 1
            next_at += 1 / self.rate
            time.sleep(max(0.0, next_at - time.monotonic()))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()


def run_loop_until(GLib, condition, seconds):
    """Runs the GLib main loop, which delivers AT-SPI events, until condition() or the seconds are over."""
    loop = GLib.MainLoop()
    deadline = time.monotonic() + seconds

    def check():
        if condition() or time.monotonic() > deadline:
            loop.quit()
            return False
        return True

    GLib.timeout_add(20, check)
    loop.run()


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def find_memo(Atspi, pid):
    """The log's accessible: the text whose content begins with "MemoLog"."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
            found = [None]

            def walk(node):
                if node.get_role() == Atspi.Role.TEXT and Atspi.Text.get_text(node, 0, 7) == "MemoLog":
                    found[0] = node
                for k in range(node.get_child_count()):
                    child = node.get_child_at_index(k)
                    if child is not None:
                        walk(child)

            walk(app)
            if found[0] is not None:
                return found[0]
        time.sleep(0.2)
    return None


def longest_unanswered(Atspi, memo, done, seconds):
    """Asks memo for its length every 50 ms for the given seconds or until done(); the longest wait for an answer, ms."""
    longest = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked = time.monotonic()
        Atspi.Text.get_character_count(memo)
        longest = max(longest, time.monotonic() - asked)
        if done():
            break
        time.sleep(max(0.0, asked + 0.05 - time.monotonic()))
    return longest * 1000


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def enter_private_dev():
    """A tmpfs over /dev with the devices programs need and a devpts of its own (only in the private namespace)."""
    numbers = {n: os.stat(f"/dev/{n}") for n in PRIVATE_DEV_NODES}
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755,nosuid", "tervane-bench-dev", "/dev"], check=True)
    for name, st in numbers.items():
        os.mknod(f"/dev/{name}", 0o020000 | (st.st_mode & 0o7777), st.st_rdev)
    os.mkdir("/dev/pts")
    subprocess.run(["mount", "-t", "devpts", "-o", "mode=0620,ptmxmode=0666", "devpts", "/dev/pts"], check=True)
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.mkdir("/dev/shm")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tervane-bench-shm", "/dev/shm"], check=True)
    for target, name in (("/proc/self/fd", "fd"), ("/proc/self/fd/0", "stdin"), ("/proc/self/fd/1", "stdout"),
                         ("/proc/self/fd/2", "stderr")):
        os.symlink(target, f"/dev/{name}")


def read_line(fd, seconds):
    """One line from an unbuffered pipe, so that nothing after it is taken from the pipe."""
    line = b""
    deadline = time.monotonic() + seconds
    while not line.endswith(b"\n"):
        if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line.decode().strip()


def parse_strace(path):
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = counts.get(fields[-1], 0) + int(fields[3])
    return counts


def callgrind_total(path):
    """The instructions callgrind counted while collection was on."""
    with open(path) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise Failure(f"no total in {path}")


def run_ns(pid):
    """Nanoseconds on a core of all the process's threads so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def cpu_share(pid, seconds):
    """Percent of one core that the process's threads used over the given time."""
    before, start = run_ns(pid), time.monotonic()
    time.sleep(seconds)
    return (run_ns(pid) - before) / ((time.monotonic() - start) * 1e9) * 100


# ---- the table ------------------------------------------------------------

def median_of(samples, key):
    # A baseline built from older sources may not report every figure.
    values = [s[key] for s in samples if isinstance(s, dict) and key in s]
    return statistics.median(values) if values else None


def report(bench, samples, calls, window):
    s = bench.sizes
    rows = []
    verdicts = []

    def fig(label, subject, key):
        if not bench.runs(subject, label):
            return "skip"
        got = samples.get((label, subject))
        if got is None:
            return None
        if "failed" in got:
            return "failed"
        if all(x is None for x in got):
            return "none"
        return median_of(got, key)

    def cell(value, raw, fmt, higher_better=True):
        if value == "skip":
            return "—"
        if value == "failed":
            return "**check failed**"
        if value == "none":
            return "no line read"
        if value is None:
            return "not run"
        text = fmt(value)
        if isinstance(raw, float) and raw > 0:
            text += f" ({value / raw:.2f})"
        return text

    def throughput(label, name, amount, unit_scale, fmt, goal):
        values = {}
        for subject in SUBJECTS:
            v = fig(label, subject, "seconds")
            amount_of = amount(subject)
            values[subject] = amount_of / v / unit_scale if isinstance(v, float) else v
        raw = values["raw"]
        row = [name] + [cell(values[x], raw, fmt) for x in SUBJECTS] + [goal(values)]
        rows.append(row)
        return values

    def ahead(values, share):
        t, raw = values.get("Tervane"), values["raw"]
        if not isinstance(t, float) or not isinstance(raw, float):
            return "no figure"
        peers = [values[p] for p in PEERS if isinstance(values.get(p), float)]
        ok = t >= share * raw and all(t > p for p in peers)
        verdicts.append(ok)
        return ("met" if ok else "**not met**") + f": {t / raw:.2f} of raw" + (
            "" if all(t > p for p in peers) else ", behind a peer")

    mb = lambda v: f"{v:,.0f}"
    bulk_mb = s.bulk / 1e6
    w1 = throughput("W1", f"W1 bulk receive, {s.bulk // MiB or s.bulk / MiB:g} MiB, MB/s", lambda x: bulk_mb, 1,
                    mb, lambda v: "≥ 0.9 of raw, ahead of peers; " + ahead(v, 0.9))

    # W1 CPU per byte, lower is better; and the goals of a user reading chunk by chunk.
    cpu = {}
    for x in SUBJECTS:
        v = fig("W1", x, "cpu_seconds")
        cpu[x] = v / s.bulk * 1e9 if isinstance(v, float) else v
    goal = "ReadChunk: CPU/byte ≤ 1.2 × raw, MB/s ≥ 0.9 of raw"
    c, t = cpu.get("Tervane ReadChunk"), w1.get("Tervane ReadChunk")
    if all(isinstance(v, float) for v in (c, t, cpu["raw"], w1["raw"])):
        ok = c <= 1.2 * cpu["raw"] and t >= 0.9 * w1["raw"]
        verdicts.append(ok)
        goal += f"; {'met' if ok else '**not met**'}: {c / cpu['raw']:.2f} ×, {t / w1['raw']:.2f} of raw"
    rows.append(["W1 the same: CPU per byte received (user and system), ns"] +
                [cell(cpu[x], cpu["raw"], lambda v: f"{v:.2f}") for x in SUBJECTS] + [goal])
    throughput("W2", f"W2 bulk send, {s.bulk // MiB or s.bulk / MiB:g} MiB, MB/s", lambda x: bulk_mb, 1, mb,
               lambda v: "≥ 0.9 of raw, ahead of peers; " + ahead(v, 0.9))
    throughput("W3", f"W3 line receive, {s.lines:,} lines, lines/s",
               lambda x: s.pyserial_lines if x == "pyserial" else s.lines, 1, lambda v: f"{v:,.0f}",
               lambda v: "≥ 0.7 of raw, ahead of peers; " + ahead(v, 0.7))

    # W4: latency, lower is better.
    med = {x: fig("W4", x, "median_us") for x in SUBJECTS}
    p99 = {x: fig("W4", x, "p99_us") for x in SUBJECTS}
    row = [f"W4 round trip, {s.round_trips:,} × 16 bytes, median / p99 µs"]
    for x in SUBJECTS:
        if isinstance(med[x], float):
            text = f"{med[x]:.1f} / {p99[x]:.1f}"
            if isinstance(med["raw"], float):
                text += f" ({med[x] / med['raw']:.2f})"
            row.append(text)
        else:
            row.append(cell(med[x], None, str))
    if isinstance(med.get("Tervane"), float) and isinstance(med["raw"], float):
        ok = med["Tervane"] <= 1.2 * med["raw"]
        verdicts.append(ok)
        row.append(f"median ≤ 1.2 × raw; {'met' if ok else '**not met**'}: {med['Tervane'] / med['raw']:.2f}")
    else:
        row.append("no figure")
    rows.append(row)

    # W5: calls per line.
    row = ["W5 system calls per line of W3 (strace -c, less an empty run)"]
    for x in SUBJECTS:
        per = calls.get(x)
        if not bench.runs(x, "W5"):
            row.append("—")
            continue
        if per is None:
            row.append("no line read" if x == "libserialport" and bench.available(x) else "not run")
            continue
        total = sum(per.values())
        top = sorted(((n, c) for c, n in per.items() if n >= 0.0005), reverse=True)[:3]
        row.append(f"{total:.3f}" + (" (" + ", ".join(f"{c} {n:.3f}" for n, c in top) + ")" if top else ""))
    if "Tervane" in calls:
        total = sum(calls["Tervane"].values())
        ok = total < 0.1
        verdicts.append(ok)
        row.append(f"well under 1; {'met' if ok else '**not met**'}: {total:.3f}")
    else:
        row.append("no figure")
    rows.append(row)

    # W6: the long line.
    small, large = s.long_lines
    t6 = {}
    for label, n in (("W6a", small), ("W6b", large)):
        t6[label] = {x: fig(label, x, "seconds") for x in SUBJECTS}
        r = [f"W6 one line of {n / MiB:g} MiB in 64-byte writes, s"]
        for x in SUBJECTS:
            v = t6[label][x]
            if x == "pyserial" and isinstance(v, float) and s.pyserial_long != small:
                r.append(f"{v:.3f} for {s.pyserial_long / MiB:g} MiB")
            elif x == "pyserial" and label == "W6b":
                r.append("not run (one byte per read)")
            else:
                r.append(cell(v, t6[label]["raw"], lambda v: f"{v:.3f}"))
        r.append("")
        rows.append(r)
    growth = ["W6 growth: time of the larger line ÷ time of the smaller (4 × the bytes)"]
    for x in SUBJECTS:
        a, b = t6["W6a"][x], t6["W6b"][x]
        growth.append(f"{b / a:.2f}" if isinstance(a, float) and isinstance(b, float) and x != "pyserial" else "—")
    ta, tb, ra, rb = t6["W6a"].get("Tervane"), t6["W6b"].get("Tervane"), t6["W6a"]["raw"], t6["W6b"]["raw"]
    if all(isinstance(v, float) for v in (ta, tb, ra, rb)):
        ok = tb / ta <= 4.5 and tb <= 1.5 * rb
        verdicts.append(ok)
        growth.append(f"≤ 4.5, and the larger ≤ 1.5 × raw; {'met' if ok else '**not met**'}: {tb / ta:.2f}, {tb / rb:.2f} × raw")
    else:
        growth.append("no figure")
    rows.append(growth)

    # W7: the window.
    figures, why = window
    if figures:
        def w7(name, value, goal=""):
            rows.append([name] + [value if x == "Tervane" else "—" for x in SUBJECTS] + [goal])

        def verdict(ok):
            verdicts.append(ok)
            return "met" if ok else "**not met**"

        w7(f"W7 terminal under Xvfb, idle {s.window_seconds} s, % of one core", f"{figures['idle']:.3f} %",
           f"< 0.5 %; {verdict(figures['idle'] < 0.5)}")
        w7("W7 port open, peer sends 50 lines/s, % of one core", f"{figures['busy']:.3f} %")
        if "lag_p99" in figures:
            w7(f"W7 peer sends 1,000 lines/s for {s.window_seconds} s: write to log entry, median / p99 ms",
               f"{figures['lag_median']:.0f} / {figures['lag_p99']:.0f}",
               f"p99 < 250 ms, nothing lost; {verdict(figures['lag_p99'] < 250)}")
            w7("W7 the same: % of one core; resident memory at the start / the end, MB",
               f"{figures['fast_cpu']:.1f} %; {figures['rss_start']:.1f} / {figures['rss_end']:.1f}")
        w7(f"W7 longest unanswered AT-SPI query (every 50 ms), peer streams 200 KB/s without line ends, ms",
           f"{figures['streaming_ms']:.0f}", f"< 250 ms; {verdict(figures['streaming_ms'] < 250)}")
        w7(f"W7 longest unanswered AT-SPI query, one line of {s.long_window_line / MiB:g} MiB sent and shown, ms",
           f"{figures['long_line_ms']:.0f}", f"< 250 ms; {verdict(figures['long_line_ms'] < 250)}")
    else:
        rows.append(["W7 terminal under Xvfb"] + [f"not run: {why}" if x == "Tervane" else "—" for x in SUBJECTS] + [""])

    header = ["Workload"] + SUBJECTS + ["Goal for Tervane"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return lines, verdicts


def report_instructions(bench, counts):
    """The table of instruction counts, with the goals for Tervane."""
    s = bench.sizes
    rows = []
    verdicts = []

    def row(label, name, fmt, goal):
        values = {}
        for subject in SUBJECTS:
            if subject == "pyserial" or not bench.runs(subject, label):
                values[subject] = "—"
            else:
                values[subject] = counts.get((label, subject), "not run")
        raw = values["raw"]
        cells = []
        for subject in SUBJECTS:
            v = values[subject]
            if isinstance(v, float):
                cells.append(fmt(v) + (f" ({v / raw:.2f})" if isinstance(raw, float) and raw > 0 else ""))
            else:
                cells.append({None: "no line read", "failed": "**check failed**"}.get(v, v))
        rows.append([name] + cells + [goal(values, raw)])

    def verdict(ok, text):
        verdicts.append(ok)
        return f"{'met' if ok else '**not met**'}: {text}"

    def chunk_goal(values, raw):
        goal = "ReadChunk ≤ raw + 0.1"
        v = values.get("Tervane ReadChunk")
        if isinstance(v, float) and isinstance(raw, float):
            goal += "; " + verdict(v <= raw + 0.1, f"raw + {v - raw:.3f}")
        return goal

    def line_goal(values, raw):
        goal = "≤ 2 × raw"
        v = values.get("Tervane")
        if isinstance(v, float) and isinstance(raw, float):
            goal += "; " + verdict(v <= 2 * raw, f"{v / raw:.2f} × raw")
        return goal

    row("W1", f"W1 instructions per byte of the bulk read, {s.counted_bulk / MiB:g} MiB", lambda v: f"{v:.3f}",
        chunk_goal)
    row("W3", f"W3 instructions per line of the line read, {s.counted_lines:,} lines", lambda v: f"{v:,.0f}",
        line_goal)
    header = ["Callgrind, the read call alone"] + SUBJECTS + ["Goal for Tervane"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return lines, verdicts


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def enter_private_mounts():
    """Under the namespace tools/run-benchmarks made: tmpfs mounts that only this process sees."""
    for where in ("/dev/shm", "/sys/class/tty"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tervane-bench", where], check=True)
    os.makedirs(os.path.dirname(SP_SYS_ENTRY))
    os.symlink("../../../devices/virtual/tty/ttyBench0", SP_SYS_ENTRY)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--tiny", action="store_true", help="every workload once at a tiny size (for CI)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="the workloads to run, as W1,W3 (all when not given)")
    parser.add_argument("--subjects", help="the subjects to run, as raw,Tervane (all when not given; raw always runs)")
    parser.add_argument("--instructions", action="store_true",
                        help="instead of the timed workloads, count the instructions of W1's and W3's reads under callgrind")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="a build of other sources (the code before a change) whose Tervane subjects run too")
    parser.add_argument("--private-mounts", action="store_true",
                        help="make the private tmpfs mounts (only inside a private mount namespace)")
    args = parser.parse_args()
    repetitions = 1 if args.tiny else args.repetitions
    if args.private_mounts:
        enter_private_mounts()
    sizes = Sizes(args.tiny)
    workloads = [w for w in args.workloads.split(",") if w]
    if any(w not in WORKLOADS for w in workloads):
        parser.error(f"workloads are among {','.join(WORKLOADS)}")
    if args.subjects:
        asked = set(args.subjects.split(",")) | {"raw"}
        if not asked <= set(SUBJECTS):
            parser.error(f"subjects are among {','.join(SUBJECTS)}")
        SUBJECTS[:] = [x for x in SUBJECTS if x in asked]
    if args.baseline:
        for name in ("Tervane ReadChunk", "Tervane"):
            if name in SUBJECTS:
                SUBJECTS.insert(SUBJECTS.index(name) + 1, name + BEFORE)
    with tempfile.TemporaryDirectory(prefix="tervane-bench-") as work:
        bench = Bench(args.build, sizes, work, args.private_mounts, args.baseline, workloads)
        bench.make_data()
        started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        load = os.getloadavg()[0]
        if args.instructions:
            table, verdicts = report_instructions(bench, bench.instructions())
            print(f"Run {started} on {machine()}; instructions counted by callgrind in the subject's process, "
                  "the library's read call alone; in brackets the ratio to raw.\n")
            return finish(bench, table, verdicts)
        samples = bench.run(repetitions)
        calls = bench.system_calls()
        window = bench.window()
        table, verdicts = report(bench, samples, calls, window)
    print(f"Run {started} on {machine()}; load average {load:.2f} at the start; "
          f"medians of {repetitions} repetition{'s' if repetitions > 1 else ''}; "
          f"in brackets the ratio to raw in the same run.\n")
    if sizes.pyserial_lines != sizes.lines:
        table = table + [f"\npyserial reads {sizes.pyserial_lines:,} lines in W3 and one line of "
                         f"{sizes.pyserial_long / MiB:g} MiB in W6: its readline asks the system for one byte at a "
                         "time. libserialport has no line read; in W4 it reads the 16-byte echo by count."]
    return finish(bench, table, verdicts)


def finish(bench, table, verdicts):
    """Prints the table and the failed checks; the exit status."""
    print("\n".join(table))
    if bench.failures:
        print("\nFailed checks:\n" + "\n".join("- " + f for f in bench.failures))
        return 1
    print(f"\nEvery byte checked; goals met: {sum(verdicts)} of {len(verdicts)}.")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
