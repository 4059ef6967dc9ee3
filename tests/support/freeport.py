"""A free TCP port for a test's own server."""

import random
import socket


def free_port():
    """A port where nothing listens now, below the ephemeral range (so no
    outgoing connection takes it meanwhile), different on every call."""
    while True:
        port = random.randrange(20000, 32000)
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
