"""Output that nobody reads never stalls the bridge, and output a peer can
make repeat is bounded: standard error or standard output is a pipe that is
already full and that nobody reads while a refused peer or an allowed host's
garbage floods the program; the bridge still answers an allowed host's INIT,
and SIGTERM still ends it with status 0. What was held back is counted: the
lines shown and the summaries' counts add up to every event."""

import fcntl
import os
import re
import time

import hostlink as hl
from conftest import PORT_FREE_WAIT_S, sanitizer_reports
from test_command_line import closed_by_peer, serve_init

F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ from Python 3.10 on
# A program that ends on SIGTERM does so within this; one that hangs never does.
STOP_BOUND_S = 15.0
REFUSED_FLOOD = 800  # more than enough ~93-byte lines to fill a pipe
GARBAGE_BYTES = 200000  # zero bytes: a BAD CHECKSUM dump per 4 of them


class FullPipe:
    """A pipe filled to the brim before the program starts; nobody reads it
    until drain()."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        fcntl.fcntl(self.write_end, F_SETPIPE_SZ, 4096)
        os.set_blocking(self.write_end, False)
        self.filler = 0
        try:
            while True:
                self.filler += os.write(self.write_end, b"#" * 512)
        except BlockingIOError:
            pass
        os.set_blocking(self.write_end, True)
        self.text = b""

    def given_to_the_program(self):
        os.close(self.write_end)  # the program holds the only write end now

    def drain_while(self, condition, timeout=60.0):
        """Reads until condition(text) holds; the text without the filler."""
        os.set_blocking(self.read_end, False)
        deadline = time.monotonic() + timeout
        while not condition(self.text[self.filler:].decode("latin-1")):
            try:
                chunk = os.read(self.read_end, 65536)
                if not chunk:
                    break
                self.text += chunk
            except BlockingIOError:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.02)
        return self.text[self.filler:].decode("latin-1")

    def close(self):
        os.close(self.read_end)


def start_into(start_program, pipe, **kwargs):
    """start_program with an output into the pipe. Its start-up fails (status
    1) while another program on this machine holds the port's device lock,
    which the trace would say, but the trace may be the unread pipe: tried
    again, as every start-up of the suite is."""
    deadline = time.monotonic() + PORT_FREE_WAIT_S
    while True:
        try:
            prog = start_program(**kwargs)
        except AssertionError as error:
            if "program ended at start" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(1.0)
            continue
        pipe.given_to_the_program()
        return prog


def stop_within_bound(prog):
    started = time.monotonic()
    prog.proc.terminate()
    try:
        code = prog.proc.wait(STOP_BOUND_S)
    except Exception:
        prog.proc.kill()
        prog.proc.wait()
        raise AssertionError("SIGTERM did not end the program in %.0f s" % STOP_BOUND_S)
    return code, time.monotonic() - started


def refused_total(err):
    shown = err.count(": not an allowed address.")
    held = sum(int(n) for n in re.findall(r"Not shown: (\d+) more refused hosts", err))
    return shown, held


def test_refused_flood_with_standard_error_unread(start_program):
    err_pipe = FullPipe()
    try:
        prog = start_into(start_program, err_pipe, args=["--allow", "127.0.0.1"],
                          stderr=err_pipe.write_end)
        for _ in range(REFUSED_FLOOD):
            sock = hl.connect(source="127.0.0.2")
            assert closed_by_peer(sock), "a refused peer was not closed"
            sock.close()
        host = hl.Host()
        serve_init(host, 3)  # the receive thread and the worker never waited on the trace
        # The reader comes back: the trace goes on where it was, and every
        # refused peer is either traced or counted in a summary, which the
        # allowed host's arrival brought out.
        err = err_pipe.drain_while(lambda text: sum(refused_total(text)) >= REFUSED_FLOOD)
        shown, held = refused_total(err)
        assert shown + held == REFUSED_FLOOD, err[-3000:]
        assert held > 0, err[-3000:]
        assert "Refused host 127.0.0.2:" in err
        host.close()
        code, _ = stop_within_bound(prog)
        assert code == 0
        err += err_pipe.drain_while(lambda text: False, timeout=0.5)
        assert not sanitizer_reports(err), err[-5000:]
    finally:
        err_pipe.close()


def test_stop_ends_the_program_while_standard_error_stays_unread(start_program):
    err_pipe = FullPipe()
    try:
        prog = start_into(start_program, err_pipe, stderr=err_pipe.write_end)
        host = hl.Host()
        serve_init(host, 1)
        host.close()
        code, _ = stop_within_bound(prog)  # its own shutdown lines cannot hold it
        assert code == 0
    finally:
        err_pipe.close()


def test_garbage_flood_with_standard_output_unread(start_program):
    out_pipe = FullPipe()
    try:
        prog = start_into(start_program, out_pipe, stdout=out_pipe.write_end)
        host = hl.Host()
        host.send(bytes(GARBAGE_BYTES))
        serve_init(host, 5)  # the worker dumped what it was allowed and went on
        host.close()  # its session ends: what was held back is summed up

        def dumps(text):
            shown = text.count("Input from Host - BAD CHECKSUM: 00 00 00 00\n")
            held = sum(int(n) for n in
                       re.findall(r"Not shown: (\d+) more BAD CHECKSUM dumps", text))
            return shown, held

        expected = GARBAGE_BYTES // 4
        out = out_pipe.drain_while(lambda text: sum(dumps(text)) >= expected)
        shown, held = dumps(out)
        assert shown + held == expected, out[-3000:]
        assert held > 0 and shown < expected / 10, "the dumps were not bounded"
        # Output bounded to a small part of what came in.
        assert len(out) < GARBAGE_BYTES, len(out)
        code, _ = stop_within_bound(prog)
        assert code == 0
        assert not sanitizer_reports(prog.stderr()), prog.stderr()
    finally:
        out_pipe.close()
