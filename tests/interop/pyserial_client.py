"""The Python serial library's RFC 2217 client (Debian's python3-serial)
against sonaria-sim --listen: it opens both lines, sets speed and format,
DTR, RTS and BREAK, purges, and a probe to module A0 and a status letter to
the CD drive are answered. The sim's event lines show what reached it.

usage: pyserial_client.py SONARIA_SIM
Exit 0: passed, 1: failed, 77: python3-serial is not installed."""
import subprocess
import sys
import threading
import time

try:
    import serial
except ImportError:
    print("python3-serial is not installed: nothing to test against")
    sys.exit(77)


class Sim:
    """sonaria-sim --listen 0, its event lines gathered as they come."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--listen", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline()
        if not ready.startswith("ready: COM1 rfc2217://127.0.0.1:"):
            raise SystemExit("no ready line: %r %s" % (ready, self.proc.stderr.read()))
        self.port = int(ready.split("127.0.0.1:")[1].split(",")[0])
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._gather, daemon=True).start()

    def _gather(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def said(self, text, timeout=5):
        """Whether an event line ending in `text` came (within `timeout` s)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if any(line.endswith(text) for line in self.lines):
                    return True
            time.sleep(0.02)
        return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def main():
    sim = Sim(sys.argv[1])
    try:
        # open() negotiates, sets 9600 8N1, DTR and RTS, and purges both ways.
        bus = serial.serial_for_url("rfc2217://127.0.0.1:%d" % sim.port, baudrate=9600, timeout=2)
        bus.write(bytes.fromhex("A0040002"))
        reply = bus.read(8)
        check(reply.startswith(b"A0"), "module A0 answers a probe: %r" % reply)

        bus.bytesize = serial.SEVENBITS
        bus.parity = serial.PARITY_EVEN
        bus.stopbits = serial.STOPBITS_TWO
        check(sim.said("COM1 client at 9600 7E2 while the machine speaks 9600 8N1: what it sends arrives damaged"),
              "the sim notes the other format")
        bus.bytesize, bus.parity, bus.stopbits = serial.EIGHTBITS, serial.PARITY_NONE, serial.STOPBITS_ONE
        check(sim.said("COM1 client set 9600 8N1"), "and the machine's own again")

        bus.dtr = False
        check(sim.said("receivers reset (DTR low)"), "DTR low resets the bus's receivers")
        bus.dtr = True
        check(sim.said("COM1 DTR high"), "DTR high again")
        bus.rts = False
        check(sim.said("COM1 RTS low"), "RTS low")
        bus.rts = True
        bus.break_condition = True  # the library checks the answer: on
        check(sim.said("receivers reset (break)"), "a break resets the bus's receivers")
        bus.break_condition = False
        check(sim.said("COM1 break off"), "break off")
        check(not bus.cts and not bus.dsr, "the machine drives no modem lines")
        bus.reset_input_buffer()  # each waits for the server's answer
        bus.reset_output_buffer()
        bus.write(bytes.fromhex("A0040002"))
        reply = bus.read(8)
        check(reply.startswith(b"A0"), "and answers again after all that: %r" % reply)
        bus.close()
        check(sim.said("gone: closed the connection"), "the sim sees the client go")

        drive = serial.serial_for_url("rfc2217://127.0.0.1:%d" % (sim.port + 1), baudrate=38400, timeout=2)
        drive.write(b"S")
        status = drive.read_until(b"\r")
        check(status.endswith(b"\r") and len(status) > 1, "the CD drive answers its status letter: %r" % status)
        drive.close()
    except serial.SerialException as e:
        check(False, "the library gave up: %s" % e)
    finally:
        sim.stop()
    if failures:
        print("\n".join(sim.lines))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
