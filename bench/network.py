"""Debian's ser2net serving the peer's pty over loopback, for the network mode of the benchmarks
(tools/run-benchmarks --network): telnet with RFC 2217 on one port, plain TCP on another.

Its configuration is written here, never the machine's (which may name the machine's own serial
ports); -u keeps it out of the machine's lock directory.
"""
import errno
import os
import socket
import subprocess
import time

SER2NET = "/usr/sbin/ser2net"


def installed():
    return os.path.exists(SER2NET)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def taken(port):
    """Whether something listens on the loopback port: binding it fails then."""
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError as error:
            return error.errno == errno.EADDRINUSE
    return False


class Ser2net:
    """Serves device from start to stop; url(scheme) names its port for rfc2217 or socket."""

    def __init__(self, device, work):
        self.ports = {"rfc2217": free_port(), "socket": free_port()}
        self.config = os.path.join(work, "ser2net.yaml")
        with open(self.config, "w") as f:
            f.write("%YAML 1.1\n---\n")
            for scheme, port in self.ports.items():
                stack = "telnet(rfc2217),tcp" if scheme == "rfc2217" else "tcp"
                # chardelay off: by default ser2net waits after what it reads from the device for more
                # (some character times at the line's rate), which would be all a round trip measures.
                f.write(f"connection: &{scheme}\n  accepter: {stack},127.0.0.1,{port}\n"
                        f"  connector: serialdev,{device},115200n81,local\n  options:\n    chardelay: false\n")
        self.pid_file = os.path.join(work, "ser2net.pid")
        self.process = None

    def url(self, scheme):
        return f"{scheme}://127.0.0.1:{self.ports[scheme]}"

    def start(self):
        """Returns once both ports listen; raises RuntimeError when the server does not come up."""
        self.process = subprocess.Popen([SER2NET, "-n", "-u", "-c", self.config, "-P", self.pid_file],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not all(taken(p) for p in self.ports.values()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.01)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
