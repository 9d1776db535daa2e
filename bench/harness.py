"""The pty harness: the data, one measurement of one subject on a fresh pty pair with the peer on
the master side, and the timed, traced and counted runs of the workloads.

A measurement's result is a value: the subject's figures, None when the subject has no way to do
the workload, or the Failure that says why a check failed.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import time
import tty

import network

HERE = os.path.dirname(os.path.abspath(__file__))
SUBJECTS = ("raw", "Tervane", "Tervane ReadChunk", "Tervane Port", "Boost.Asio", "libserialport", "pyserial")
PEERS = ("Boost.Asio", "libserialport", "pyserial")
PROGRAMS = {"raw": "raw", "Tervane": "tervane", "Tervane ReadChunk": "tervane-chunk",
            "Tervane Port": "tervane-port", "Boost.Asio": "asio", "libserialport": "libserialport"}
# A user who reads chunk by chunk is measured on bulk receive only; the rest of
# that program is the Tervane subject's. The modern interface (tervane::Port)
# is measured where its reads stand beside TBlockSerial's: bulk receive with
# read_some, lines with read_line and their system calls.
ONLY = {"Tervane ReadChunk": ("W1",), "Tervane Port": ("W1", "W3", "W5")}
# --baseline adds the Tervane subjects once more, built from other sources
# (the code before a change): their figures in the same run show what it did.
BEFORE = " before"
WORKLOADS = ("W1", "W2", "W3", "W4", "W5", "W6", "W7")
# --network: the peer's pty served by ser2net over loopback; raw reads the plain TCP port, the
# others go through RFC 2217.
NETWORK_SUBJECTS = ("raw", "Tervane", "pyserial")
NETWORK_WORKLOADS = ("W3", "W4")
MiB = 1024 * 1024

# libserialport finds a port by its /sys/class/tty entry; both names live on
# tmpfs mounts private to this process's mount namespace.
SP_LINK = "/dev/shm/ttyBench0"
SP_SYS_ENTRY = "/sys/class/tty/shm/ttyBench0"


class Failure(Exception):
    """A check that failed; its text is the reason."""


class Sizes:
    def __init__(self, tiny):
        self.bulk = 256 * 1024 if tiny else 64 * MiB
        self.lines = 2000 if tiny else 500_000
        self.round_trips = 200 if tiny else 20_000
        self.long_lines = (64 * 1024, 256 * 1024) if tiny else (4 * MiB, 16 * MiB)
        self.strace_lines = 2000 if tiny else 100_000
        # W5 paced: a line every 0.5 ms or a little more, about a second a subject.
        self.paced_lines = 200 if tiny else 2000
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

    def pyserial_traced(self, lines):
        """pyserial's lines under strace, which stops it at each of its one-byte reads."""
        return min(lines, self.pyserial_lines) // 10


def chosen_subjects(asked, baseline):
    """The subjects of a run in the table's order: those asked for (all when none are; raw always),
    each Tervane subject followed by its build from the baseline when there is one."""
    subjects = []
    for subject in SUBJECTS:
        if asked and subject != "raw" and subject not in asked:
            continue
        subjects.append(subject)
        if baseline and subject.startswith("Tervane"):
            subjects.append(subject + BEFORE)
    return subjects


class Bench:
    def __init__(self, build, sizes, work, namespace, subjects, baseline, workloads, network=False):
        self.network = network
        self.build = build
        self.baseline = baseline
        self.subjects = subjects
        self.workloads = workloads
        self.sizes = sizes
        self.work = work
        self.namespace = namespace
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
            return os.path.join(self.baseline, "bench", "tervane-bench-" + PROGRAMS[subject.removesuffix(BEFORE)])
        return os.path.join(self.build, "bench", "tervane-bench-" + PROGRAMS[subject])

    def measure(self, subject, workload, peer_mode, data, count, tool=()):
        """Runs one subject once, under tool (a command prefix) when one is given; returns its result
        fields, or None when it cannot do the workload. Raises Failure."""
        master, slave = os.openpty()
        tty.setraw(slave)
        device = os.ttyname(slave)
        if subject == "libserialport":
            if os.path.lexists(SP_LINK):
                os.unlink(SP_LINK)
            os.symlink(device, SP_LINK)
            device = SP_LINK
        server = None
        if self.network:
            server = network.Ser2net(device, self.work)
            try:
                server.start()
            except RuntimeError as error:
                os.close(master)
                os.close(slave)
                raise Failure(str(error))
            device = server.url("socket" if subject == "raw" else "rfc2217")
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
            if server:
                server.stop()
            os.close(master)
            os.close(slave)

    def available(self, subject):
        """Whether the subject can run here: libserialport needs the private mounts, and an optional peer
        that is not installed is left out."""
        if subject == "libserialport" and not self.namespace:
            return False
        if self.network and not network.installed():
            return False
        if subject == "pyserial":
            return subprocess.run(["/usr/bin/python3", "-c", "import serial"], stderr=subprocess.DEVNULL).returncode == 0
        return os.path.exists(self.program(subject))

    def runs(self, subject, label):
        return self.available(subject) and label[:2] in ONLY.get(subject.removesuffix(BEFORE), WORKLOADS)

    def counted(self, subject, label):
        """Whether the instructions of the subject's read are counted: not pyserial's (the interpreter's
        would be)."""
        return subject != "pyserial" and self.runs(subject, label)

    def try_measure(self, label, subject, *args, **kwargs):
        """One measurement as a value: its figures, None, or the Failure, which is told at once too."""
        try:
            return self.measure(subject, *args, **kwargs)
        except Failure as failure:
            print(f"FAILED {label} {subject}: {failure}", file=sys.stderr)
            return failure

    # ---- the workloads ----------------------------------------------------
    def run(self, repetitions):
        """The timed workloads: {(label, subject): [one result per repetition]}."""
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
        runnable = [x for x in self.subjects if self.available(x)]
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
                    samples.setdefault((label, subject), []).append(
                        self.try_measure(label, subject, workload, peer_mode, d, c))
        return samples

    def pyserial_lines_file(self):
        return self.head("lines", "lines-pyserial", self.sizes.pyserial_lines * 42)

    def system_calls(self):
        """W5: {label: {subject: system calls per received line, by call, less those of a run that only
        opens and closes}}, or None or the Failure in place of the calls. "W5" reads W3's lines as fast as
        the pty takes them, so the reader is mostly behind the device; "W5 paced" one line a write, 0.5 ms
        apart, so the reader is always ahead and waits for every line."""
        if not shutil.which("strace") or "W5" not in self.workloads:
            return {}
        s = self.sizes
        variants = (("W5", "send-lines", s.strace_lines), ("W5 paced", "send-lines-paced", s.paced_lines))
        out = {}
        for subject in self.subjects:
            if not self.runs(subject, "W5"):
                continue
            empty = self.traced("W5", subject, "empty", "send-lines", "empty", 0)
            for label, peer_mode, lines in variants:
                if subject == "pyserial":
                    lines = s.pyserial_traced(lines)
                result = empty
                if isinstance(empty, dict):
                    data = self.head("lines", "lines-" + peer_mode, lines * 42)
                    result = self.traced(label, subject, "lines", peer_mode, data, lines)
                if isinstance(result, dict):
                    result = {call: (n - empty.get(call, 0)) / lines for call, n in result.items()}
                out.setdefault(label, {})[subject] = result
        return out

    def traced(self, label, subject, workload, peer_mode, data, count):
        """One run under strace -f -c: its system calls by name, or None or the Failure."""
        trace = os.path.join(self.work, "strace.txt")
        result = self.try_measure(label, subject, workload, peer_mode, data, count,
                                  tool=["strace", "-f", "-c", "-o", trace, "--"])
        return parse_strace(trace) if isinstance(result, dict) else result

    def instructions(self):
        """Instructions of the library's read call alone (each subject wraps it in Counted), under
        callgrind, which load does not move: {(label, subject): per byte of W1, per line of W3}, or None
        or the Failure. One run each."""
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
            for subject in self.subjects:
                if self.unbuilt(subject, label):
                    counts[(label, subject)] = Failure(f"{self.program(subject)} was not built")
                    print(f"FAILED {label} {subject}: {counts[(label, subject)]}", file=sys.stderr)
                    continue
                if not self.counted(subject, label):
                    continue
                out = os.path.join(self.work, "callgrind.out")
                if os.path.exists(out):
                    os.unlink(out)  # a run that writes none must not find the last subject's
                # glibc copies and fills blocks of a few KiB with x86's rep movsb / stosb, which callgrind counts
                # as one instruction per byte; so that a copy counts as the vector loop a small core runs, every
                # subject gets the vector loops at every size.
                vector_loops = "glibc.cpu.x86_rep_movsb_threshold=4294967296:glibc.cpu.x86_rep_stosb_threshold=4294967296"
                tool = ["env", "GLIBC_TUNABLES=" + vector_loops, "valgrind", "-q", "--tool=callgrind",
                        "--collect-atstart=no", f"--callgrind-out-file={out}", "--"]
                result = self.try_measure(label, subject, workload, peer_mode, data, count, tool=tool)
                if isinstance(result, dict):
                    try:
                        result = callgrind_total(out) / amount
                    except Failure as failure:
                        print(f"FAILED {label} {subject}: {failure}", file=sys.stderr)
                        result = failure
                counts[(label, subject)] = result
        return counts

    def unbuilt(self, subject, label):
        """Whether a subject of this build that does the workload has no program: a broken build, where
        a missing peer or a baseline from older sources is only left out."""
        own = subject == "raw" or subject.startswith("Tervane") and not subject.endswith(BEFORE)
        return own and label[:2] in ONLY.get(subject, WORKLOADS) and not os.path.exists(self.program(subject))


def enter_private_mounts():
    """Under the namespace tools/run-benchmarks made: tmpfs mounts that only this process sees."""
    for where in ("/dev/shm", "/sys/class/tty"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tervane-bench", where], check=True)
    os.makedirs(os.path.dirname(SP_SYS_ENTRY))
    os.symlink("../../../devices/virtual/tty/ttyBench0", SP_SYS_ENTRY)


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
    """The instructions callgrind counted while collection was on; none counted means the subject's read
    call is not marked, which would make any figure wrong."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    total = int(line.split()[1])
                    if total <= 0:
                        raise Failure("callgrind counted no instruction: the read call is not marked (Counted)")
                    return total
    except OSError as error:
        raise Failure(f"no callgrind output: {error}")
    raise Failure(f"no total in {path}")
