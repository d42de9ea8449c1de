"""The server's data directory on a small file system of its own, so that
the fault injector can fill it up without touching the machine's disk.

As root (CI, the developers' machines) a tmpfs of `size_mb` is mounted on a
fresh temporary directory: no package, no image file, gone at unmount. When
mounting is refused (no CAP_SYS_ADMIN), or when the caller names a directory
of its own (`path`, for example a loop-mounted image), that directory is used
as it is, and filling it is allowed only when its free space is small, so
that a soak never fills a real disk. A tmpfs costs memory only for what
it holds. `fill_refused` then says why disk-full
faults are skipped."""

import errno
import os
import shutil
import subprocess
import tempfile

# Filling a file system with more free space than this is refused: it is
# not the soak's own.
LARGEST_FILLABLE = 4 << 30


class ScratchDisk:
    def __init__(self, size_mb, path=None):
        self.mounted = False
        self.fill_refused = None
        self._filler = None
        self._own = not path
        self.size_mb = size_mb
        if path:
            self.path = path
            os.makedirs(path, exist_ok=True)
        else:
            self.path = tempfile.mkdtemp(prefix="fernlow-soak-data-")
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mb}m,mode=0700", "tmpfs", self.path],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.mounted = done.returncode == 0
            if not self.mounted:
                self.fill_refused = "tmpfs mount refused: " + (done.stderr.strip() or f"exit {done.returncode}")
        if self.fill_refused is None and self.free_bytes() > LARGEST_FILLABLE:
            self.fill_refused = f"{self.path} has {self.free_bytes() >> 20} MiB free: not a small file system of ours"

    def free_bytes(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def used_bytes(self):
        st = os.statvfs(self.path)
        return (st.f_blocks - st.f_bfree) * st.f_frsize

    def fill(self):
        """Leaves no free byte. A tmpfs of ours is shrunk to what it holds
        (plus a little, which the filler file then takes), so filling costs
        no memory; elsewhere a filler file takes every free byte (as root,
        the reserve too: writing goes on until ENOSPC)."""
        if self.fill_refused:
            return
        if self.mounted:
            for _ in range(10):  # the server may write between reading the use and the remount
                if self._resize_kib((self.used_bytes() >> 10) + 1024):
                    break
        self._filler = os.path.join(self.path, "disk-filler")
        fd = os.open(self._filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for block in (b"\0" * 65536, b"\0"):
                while True:
                    try:
                        os.write(fd, block)
                    except OSError as e:
                        if e.errno in (errno.ENOSPC, errno.EDQUOT):
                            break
                        raise
        finally:
            os.close(fd)

    def filling(self):
        return self._filler is not None

    def release(self):
        if self._filler:
            try:
                os.unlink(self._filler)
            except FileNotFoundError:
                pass
            self._filler = None
        if self.mounted:
            self._resize_kib(self.size_mb << 10)

    def _resize_kib(self, kib):
        done = subprocess.run(["mount", "-o", f"remount,size={kib}k", self.path], capture_output=True,
                              stdin=subprocess.DEVNULL)
        return done.returncode == 0

    def cleanup(self):
        self.release()
        if self.mounted:
            subprocess.run(["umount", "-l", self.path], capture_output=True, stdin=subprocess.DEVNULL)
        if self._own:
            # A directory given by the caller stays as the soak left it.
            shutil.rmtree(self.path, ignore_errors=True)
