"""W7, the window probe: the terminal under Xvfb, with an AT-SPI client asking it questions.

CPU idle and with 50 lines a second; with 1,000 lines a second the lag from a
line's write to its entry in the log (seen through AT-SPI's text-changed
events), CPU and resident memory; and the longest time the window leaves an
AT-SPI query unanswered (one every 50 ms) while the peer streams 200 KB/s
without line ends and after one long line. The X server answers X requests for
a frozen client too; an AT-SPI call is answered by the program's own main loop
only.
"""
import os
import re
import shutil
import statistics
import subprocess
import threading
import time
import tty

from harness import MiB, Failure

# The terminal's device: a link on the private /dev, whose lock file
# LCK..ttyBench1 goes to the private /run/lock.
TERMINAL_DEVICE = "/dev/ttyBench1"


class Unavailable(Exception):
    """Why the window cannot be measured here."""


def measure(terminal, private_dev, sizes, namespace):
    """Measures the terminal program; returns its figures and the checks that failed while they were
    taken. private_dev is the program that puts a private /dev over this namespace's. Raises
    Unavailable, or Failure when there is nothing to measure."""
    if not namespace:
        raise Unavailable("needs root (a private mount namespace for /dev and /run/lock)")
    for tool in ("Xvfb", "xdotool", "dbus-daemon"):
        if not shutil.which(tool):
            raise Unavailable(f"{tool} is missing")
    if not os.path.exists(terminal):
        raise Unavailable("the terminal is not built")
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
    except (ImportError, ValueError) as error:
        raise Unavailable(f"AT-SPI for Python is missing ({error})")
    # Every measurement before this one is done: /dev can go private now.
    subprocess.run([private_dev], check=True)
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
            raise Unavailable("the terminal's window did not appear")
        window = window.splitlines()[0]
        time.sleep(1)
        figures = {"idle": cpu_share(program.pid, sizes.window_seconds)}
        # A click on the button opens the port and sends the field's text with CR LF.
        subprocess.run(["xdotool", "mousemove", "--window", window, "95", "53", "click", "1"], env=env, check=True)
        got = b""
        deadline = time.monotonic() + 10
        while not got.endswith(b"\r\n") and time.monotonic() < deadline:
            got += os.read(master, 64)
        if not got.endswith(b"\r\n"):
            raise Failure(f"the click sent {got!r}, no line: the port did not open")
        with Sender(master, lambda n: b"line %06d of the peer, fifty a second\r\n" % n, 50):
            figures["busy"] = cpu_share(program.pid, sizes.window_seconds)

        Atspi.init()
        # A frozen window is what is measured: a query waits for its answer.
        Atspi.set_timeout(600_000, 600_000)
        memo = find_memo(Atspi, program.pid)
        if memo is None:
            raise Unavailable("the terminal is not seen through AT-SPI (GTK 2's bridge, libatk-adaptor, missing?)")
        failures = []
        figures.update(lag(Atspi, GLib, program.pid, master, sizes.window_seconds, failures))
        figures.update(answers(Atspi, memo, master, sizes, failures))
        if program.poll() is not None:
            failures.append(Failure("the terminal ended while measured"))
        return figures, failures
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


def lag(Atspi, GLib, pid, master, seconds, failures):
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
        failures.append(Failure(f"{lost} of {len(sent)} lines not shown" if lost else "lines shown out of order"))
    if not lags:
        return {}
    return {"lag_median": statistics.median(lags), "lag_p99": lags[min(len(lags) - 1, int(len(lags) * 0.99))],
            "lines": len(sent), "fast_cpu": cpu, "rss_start": rss_start, "rss_end": rss_end}


def answers(Atspi, memo, master, sizes, failures):
    """The longest unanswered query, streaming without line ends and after one long line."""
    stream = bytes(i for i in range(256) if i not in (10, 13)) * 4
    with Sender(master, lambda n: stream, 200_000 / len(stream)):
        streaming = longest_unanswered(Atspi, memo, lambda: False, sizes.window_seconds)
    # The streamed line ends and is shown cut, before the long line starts.
    before = Atspi.Text.get_character_count(memo)
    write_all(master, b"\r\n")
    deadline = time.monotonic() + 10
    while Atspi.Text.get_character_count(memo) <= before + 65536 and time.monotonic() < deadline:
        time.sleep(0.05)
    size = sizes.long_window_line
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
        failures.append(Failure(f"the line of {size / MiB:g} MiB was not shown within two minutes"))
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
