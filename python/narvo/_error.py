"""The exceptions of the narvo package."""

import os

__all__ = ["NarvoError", "NarvoMemoryError", "with_name"]


class _Failure:
    """What a failed call of the library says, in the attributes of both
    exceptions below."""

    def __init__(self, message, code, filename=None):
        super().__init__(message, code, filename)
        self.message = message
        self.code = code
        self.filename = filename

    def __str__(self):
        if self.filename is None:
            return self.message
        name = os.fsdecode(self.filename) if isinstance(self.filename, bytes) else str(self.filename)
        return f"{name}: {self.message}"

    def with_filename(self, filename):
        """The same error, naming `filename`."""
        return type(self)(self.message, self.code, filename)


class NarvoError(_Failure, ValueError):
    """A table or container that narvo refuses.

    ``message`` is the text the narvo program prints for the same failure
    (after "narvo: " and the file's name), ``code`` the library's number for
    it (see the CODE_* constants of the narvo module) and ``filename`` the
    file concerned, or None for bytes in memory. ``str()`` gives
    "filename: message", or the message alone without a file.
    """


class NarvoMemoryError(_Failure, MemoryError):
    """A call that ran out of memory, or would have needed more than its
    memory limit ("out of memory", code CODE_MEMORY): a MemoryError, not a
    NarvoError, since nothing is wrong with the data. ``message``, ``code``
    and ``filename`` as NarvoError's."""


def with_name(error, name):
    """`error` naming the file `name` when it is one of the two above and
    `name` is not None; any other error as it is."""
    if isinstance(error, (NarvoError, NarvoMemoryError)) and name is not None:
        return error.with_filename(name)
    return error
