"""A lock object that another local user could hold or swap is not the
program's lock: the start fails the way it fails when the lock is held."""

import os
import signal
import stat

from conftest import PORT, start_refused_by_planted_lock


def device_lock_objects(port=PORT):
    """The shared-memory objects of this user's device locks of the suite's
    port (those of other ports belong to programs that may run meanwhile)."""
    prefix = "xelbmutex.%d." % os.getuid()
    suffix = "Port%%3D%x" % port
    return [os.path.join("/dev/shm", name) for name in os.listdir("/dev/shm")
            if name.startswith(prefix) and "IPAddr" in name and name.endswith(suffix)]


def leave_device_lock_behind(start_program):
    """The port's device lock objects, as a bridge killed while serving leaves
    them (one that ends normally removes its own)."""
    prog = start_program(exit_status=-signal.SIGKILL)
    prog.proc.kill()
    prog.proc.wait()
    return device_lock_objects()


def test_a_device_lock_others_may_write_fails_the_start(start_program, tmp_path):
    objects = leave_device_lock_behind(start_program)
    assert objects, os.listdir("/dev/shm")
    saved = {path: stat.S_IMODE(os.stat(path).st_mode) for path in objects}
    try:
        for path in objects:
            os.chmod(path, 0o666)
        err = start_refused_by_planted_lock(tmp_path / "planted")
        assert any("Refusing the lock %s: it may be written by other users." % path in err
                   for path in objects), err
        # The last line names the refusal, not a holder that does not exist.
        assert "its device lock DeviceMutex" in err and "was refused (the line above says why)" in err, err
        assert "in use by" not in err, err
    finally:
        for path, mode in saved.items():
            os.chmod(path, mode)
