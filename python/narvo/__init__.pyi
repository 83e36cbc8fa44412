import io
import os
from typing import IO, Any, Literal, NamedTuple, Optional, Union, overload

from _typeshed import ReadableBuffer as _BufferType, WriteableBuffer as _Writable

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_BinaryMode = Literal["r", "rb", "w", "wb", "x", "xb", "a", "ab"]
_TextMode = Literal["rt", "wt", "xt", "at"]

__version__: str
MAX_INPUT: int
HEADER_SIZE: int
CODE_MEMORY: int
CODE_ARGUMENT: int
CODE_TOO_LARGE: int
CODE_CSV: int
CODE_IS_CONTAINER: int
CODE_COMPRESS: int
CODE_HEADER: int
CODE_CORRUPT: int
CODE_TRANSPOSED: int
CODE_COLT1: int
CODE_ORIGINAL: int
CODE_ROUNDTRIP: int
CODE_BUFFER: int
CODE_READ: int
CODE_PROGRAM: int

class NarvoError(ValueError):
    message: str
    code: int
    filename: Optional[Union[str, bytes]]
    def __init__(self, message: str, code: int, filename: Optional[Union[str, bytes]] = ...) -> None: ...
    def with_filename(self, filename: Optional[Union[str, bytes]]) -> NarvoError: ...

class NarvoMemoryError(MemoryError):
    message: str
    code: int
    filename: Optional[Union[str, bytes]]
    def __init__(self, message: str, code: int, filename: Optional[Union[str, bytes]] = ...) -> None: ...
    def with_filename(self, filename: Optional[Union[str, bytes]]) -> NarvoMemoryError: ...

class Info(NamedTuple):
    original_size: int
    transposed_size: int
    preset: Optional[int]
    extreme: Optional[bool]
    container_size: int
    members: int = ...

class Member(NamedTuple):
    offset: int
    container_size: int
    original_size: int

def members(file: Union[_Path, IO[bytes]]) -> list[Member]: ...

class NarvoFile(io.BufferedIOBase):
    def __init__(
        self,
        filename: Union[_Path, IO[bytes]],
        mode: _BinaryMode = ...,
        *,
        preset: int = ...,
        extreme: bool = ...,
        threads: int = ...,
        member_size: int = ...,
    ) -> None: ...
    def read(self, size: Optional[int] = ...) -> bytes: ...
    def read1(self, size: int = ...) -> bytes: ...
    def readinto(self, b: _Writable) -> int: ...
    def readinto1(self, b: _Writable) -> int: ...
    def readline(self, size: Optional[int] = ...) -> bytes: ...
    def peek(self, size: int = ...) -> bytes: ...
    def seek(self, offset: int, whence: int = ...) -> int: ...
    def tell(self) -> int: ...
    def write(self, data: _BufferType) -> int: ...

@overload
def open(
    file: Union[_Path, IO[bytes]],
    mode: _BinaryMode = ...,
    *,
    preset: int = ...,
    extreme: bool = ...,
    threads: int = ...,
    member_size: int = ...,
    encoding: None = ...,
    errors: None = ...,
    newline: None = ...,
) -> NarvoFile: ...
@overload
def open(
    file: Union[_Path, IO[bytes]],
    mode: _TextMode,
    *,
    preset: int = ...,
    extreme: bool = ...,
    threads: int = ...,
    member_size: int = ...,
    encoding: Optional[str] = ...,
    errors: Optional[str] = ...,
    newline: Optional[str] = ...,
) -> io.TextIOWrapper: ...
def compress(data: _BufferType, preset: int = ..., extreme: bool = ..., threads: int = ...) -> bytes: ...
def decompress(data: _BufferType, threads: int = ...) -> bytes: ...
def info(file_or_bytes: Union[str, os.PathLike[str], IO[bytes], _BufferType]) -> Info: ...
def check(data_or_path: Union[str, os.PathLike[str], _BufferType]) -> Literal[True]: ...
def colt1_encode(data: _BufferType) -> bytes: ...
def colt1_decode(data: _BufferType, threads: int = ...) -> bytes: ...
def narvo_file_factory(infile: IO[bytes], mode: str = ..., **kwargs: Any) -> NarvoFile: ...
def register_fsspec() -> bool: ...
