"""The console through an RFC 2217 server of the Python serial library
(Debian's python3-serial: its PortManager, serving sonaria-sim's two ptys
the way its example server serves a serial port): a whole start-up gives the
console bytes of the built-in machine's, says nothing on stderr, and the
sim saw the speed the console's bus driver set.

usage: portmanager_console.py SONARIA_SIM SONARIA
Exit 0: passed, 1: failed, 77: python3-serial is not installed."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

try:
    import serial
    import serial.rfc2217
except ImportError:
    print("python3-serial is not installed: nothing to test against")
    sys.exit(77)


class PtySerial(serial.Serial):
    """A pty has no modem lines: DTR, RTS and BREAK go no further, and the
    modem inputs read low."""

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    def _update_break_state(self):
        pass

    @property
    def cts(self):
        return False

    @property
    def dsr(self):
        return False

    @property
    def ri(self):
        return False

    @property
    def cd(self):
        return False


class Served:
    """One pty served on a free port of 127.0.0.1, one client, as the
    library's example server does it."""

    def __init__(self, path):
        self.serial = PtySerial(path, 9600, timeout=0.05)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sock = None
        self.alive = True
        threading.Thread(target=self._serve, daemon=True).start()

    def write(self, data):  # the PortManager's connection
        with self.lock:
            self.sock.sendall(data)

    def _serve(self):
        self.sock, _ = self.listener.accept()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.manager = serial.rfc2217.PortManager(self.serial, self)
        threading.Thread(target=self._from_line, daemon=True).start()
        try:
            while self.alive:
                data = self.sock.recv(1024)
                if not data:
                    break
                self.serial.write(b"".join(self.manager.filter(data)))
        except (OSError, serial.SerialException):
            pass  # the sim or the console went away
        self.alive = False

    def _from_line(self):
        try:
            while self.alive:
                data = self.serial.read(self.serial.in_waiting or 1)
                if data:
                    self.write(b"".join(self.manager.escape(data)))
                self.manager.check_modem_lines()
        except (OSError, serial.SerialException):
            self.alive = False  # the pty is gone with the sim


def run(args, keys, timeout):
    p = subprocess.run(args, input=keys, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def main():
    sim_binary, console = sys.argv[1], sys.argv[2]
    keys = b"\x1b"  # the start-up, then leave at the main menu
    code, fast, _ = run([console, "--fast"], keys, 60)
    if code != 0:
        print("the built-in machine's start-up failed")
        return 1

    work = tempfile.mkdtemp(prefix="sonaria-portmanager-")
    sim = subprocess.Popen([sim_binary, "--link", os.path.join(work, "links")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    failures = []
    events = ""
    try:
        ready = sim.stdout.readline()
        if not ready.startswith("ready:"):
            print("no ready line:", ready, sim.stderr.read())
            return 1
        lines = [Served(os.path.join(work, "links", "com%d" % n)) for n in (1, 2)]
        code, out, err = run([console, "--com1", "rfc2217://127.0.0.1:%d" % lines[0].port,
                              "--com2", "rfc2217://127.0.0.1:%d" % lines[1].port], keys, 120)
        if code != 0:
            failures.append("the console ended with %d: %s" % (code, err.decode(errors="replace")))
        if out != fast:
            failures.append("the console showed other bytes than on the built-in machine:\n%r\n%r" % (out, fast))
        if err:
            failures.append("the console said: %s" % err.decode(errors="replace"))
        for line in lines:
            line.alive = False
    finally:
        sim.terminate()
        events = sim.communicate(timeout=10)[0]
        shutil.rmtree(work, ignore_errors=True)
    # The start-up speaks to the module bus only.
    if "COM1 program set 9600 8N1\n" not in events:
        failures.append("the sim did not see the bus's speed")
    for f in failures:
        print("FAILED:", f)
    if failures:
        print(events)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
