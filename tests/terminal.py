"""Commands on a pseudo-terminal, for what a program shows only there."""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time


class Terminal:
    """A command run with its standard error on a pseudo-terminal, as a person runs it."""

    def __init__(self, command, **settings):
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=follower, **settings)
        os.close(follower)
        self.leader, self.screen = leader, ""

    def read_until(self, pattern, timeout):
        """What the terminal shows once `pattern` appears in it (None if it does not, in time)."""
        deadline = time.monotonic() + timeout
        while (found := re.search(pattern, self.screen)) is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.leader], [], [], left)[0]:
                return None
            try:
                chunk = os.read(self.leader, 65536)
            except OSError:  # the command has exited and closed the terminal
                return None
            if not chunk:
                return None
            self.screen += chunk.decode(errors="replace")
        return found

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        os.close(self.leader)
