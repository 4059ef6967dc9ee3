"""Forwarding leaves the device library's threads at the priority they had:
the read callbacks raise a thread for a hold of the host buffer's lock and
put it back where it was, never at a level the program assumed."""

import os
import time

import pytest

import hostlink as hl

CONTROLLER = 0x0A0B0C0D
HID = 2
WORKER_NICE = -10  # level 3: what the worker runs at, and so every thread it starts


def thread_nices(pid):
    """{thread id: nice value} of the process's threads that carry the
    program's own name (the window toolkit names its threads otherwise and
    starts them when it likes), from /proc."""
    nices = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "stat")) as stat:
                text = stat.read()
        except OSError:
            continue  # the thread has ended
        name = text.split("(", 1)[1].rsplit(")", 1)[0]
        if name != "xelbdevmgrx":
            continue
        fields = text.rsplit(")", 1)[1].split()
        nices[int(tid)] = int(fields[16])  # field 19 of stat; the first after ")" is 3
    return nices


def read_kinds(host, data_wanted, child_wanted, timeout=20.0):
    """Reads until data_wanted DAQX packets and child_wanted HID packets came."""
    data = child = 0
    deadline = time.monotonic() + timeout
    while data < data_wanted or child < child_wanted:
        assert time.monotonic() < deadline, "data %d, child %d" % (data, child)
        pkt = host.read_packet()
        assert pkt is not None
        if pkt[0] == 0x44:
            data += 1
        elif pkt[0] == hl.CLASS_TUNNEL and pkt[4:8] == HID.to_bytes(4, "little"):
            child += 1


@pytest.mark.skipif(os.geteuid() != 0, reason="the worker's raised level needs root")
def test_forwarding_leaves_the_library_threads_where_they_were(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=2000, XELBSIM_HID_RATE=2000)
    before = set(thread_nices(prog.proc.pid))
    host = hl.Host()
    host.send(hl.open_controller(CONTROLLER, seq=1))
    host.send(hl.open_child(CONTROLLER, HID, "Drell SIM 1", seq=2))
    host.send(hl.tunnel(HID, bytes([0x01, 1, 2, 3, 4, 5, 6, 7]), seq=3))
    read_kinds(host, 200, 200)
    first = thread_nices(prog.proc.pid)
    read_kinds(host, 200, 200)
    # Threads seen on both looks: a toolkit thread is named only once it
    # runs, and its pool threads end as soon as their work is done.
    started = {tid: nice for tid, nice in thread_nices(prog.proc.pid).items()
               if tid not in before and tid in first}
    # The stream delivery threads, started by the worker, at the worker's nice value.
    assert len(started) >= 2, started
    assert set(started.values()) == {WORKER_NICE}, started
    host.close()
