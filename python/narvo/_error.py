"""The exceptions of the narvo package."""

import os

__all__ = ["NarvoError", "NarvoMemoryError"]


class NarvoError(ValueError):
    """A table or container that narvo refuses.

    ``message`` is the text the narvo program prints for the same failure
    (after "narvo: " and the file's name), ``code`` the library's number for
    it (see the CODE_* constants of the narvo module) and ``filename`` the
    file concerned, or None for bytes in memory. ``str()`` gives
    "filename: message", or the message alone without a file.
    """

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
        """The same error (of the same class), naming `filename`."""
        return type(self)(self.message, self.code, filename)


class NarvoMemoryError(NarvoError, MemoryError):
    """The library ran out of memory (code CODE_MEMORY, "out of memory"):
    a MemoryError, so that code handling memory exhaustion sees it, and a
    NarvoError with the code and the program's message."""
