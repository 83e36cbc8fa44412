"""Putting a finished container in place under its name, whole or not at all.

The bytes go to a new file in the target's folder, are flushed to the disk,
and only then get the target's name: by a rename over an existing file
("w"), or by a hard link that fails when the name is taken ("x"). A failure
at any step removes the new file and leaves the target as it was.
"""

import errno
import os
import secrets
import stat

__all__ = ["Target", "prepare", "publish"]

# File systems without hard links answer os.link with one of these.
_NO_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS, errno.EMLINK}


class Target:
    """Where a written container goes: the resolved path, whether the name
    must be new, and the permission bits to give it (None: the default of a
    new file, as the umask makes it)."""

    __slots__ = ("path", "exclusive", "mode_bits")

    def __init__(self, path, exclusive, mode_bits):
        self.path = path
        self.exclusive = exclusive
        self.mode_bits = mode_bits


def _error(code, path):
    return OSError(code, os.strerror(code), path)


def prepare(path, exclusive, mode_bits=None):
    """Checks, as opening the file for writing would, that `path` can take a
    new file, and returns its Target. Raises the OSError that open() raises
    for the same path (a missing folder, a folder in the way, a name already
    taken in exclusive mode, no permission). A symbolic link is followed
    (the file it names is replaced), except in exclusive mode, where any
    existing name is refused."""
    path = os.fspath(path)
    if exclusive:
        if os.path.lexists(path):
            raise _error(errno.EEXIST, path)
    elif os.path.islink(path):
        path = os.path.realpath(path)
    folder = os.path.dirname(path) or os.curdir
    if not os.path.isdir(folder):
        raise _error(errno.ENOENT if not os.path.exists(folder) else errno.ENOTDIR, path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    if st is not None:
        if stat.S_ISDIR(st.st_mode):
            raise _error(errno.EISDIR, path)
        if not os.access(path, os.W_OK):
            raise _error(errno.EACCES, path)
        if mode_bits is None and stat.S_ISREG(st.st_mode):
            mode_bits = stat.S_IMODE(st.st_mode)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise _error(errno.EACCES, path)
    return Target(path, exclusive, mode_bits)


def _new_temp(folder, base):
    """Creates a new, empty file next to the target; returns (fd, path)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    while True:
        name = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.tmp")
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _link_exclusive(temp, path):
    """Gives `temp` the name `path` only if no file has that name."""
    try:
        os.link(temp, path)
    except OSError as e:
        if e.errno not in _NO_LINKS:
            raise
        # No hard links here: a check and a rename, the best this file
        # system allows.
        if os.path.lexists(path):
            raise _error(errno.EEXIST, path) from None
        os.rename(temp, path)
        return
    os.unlink(temp)


def publish(target, data):
    """Writes `data` (a bytes-like object) as the file `target.path`: whole,
    or, when any step fails, not at all, with the OSError raised."""
    folder = os.path.dirname(target.path) or os.curdir
    fd, temp = _new_temp(folder, os.path.basename(target.path))
    try:
        try:
            if target.mode_bits is not None:
                os.fchmod(fd, target.mode_bits)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        if target.exclusive:
            _link_exclusive(temp, target.path)
        else:
            os.replace(temp, target.path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    _sync_folder(folder)
