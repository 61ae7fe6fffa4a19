# Type stubs for the quindra package (the compiled functions have no annotations of their own).
import os
from typing import Literal, Optional, Sequence, Tuple, TypeVar, Union, overload

import numpy
import numpy.typing

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Image = numpy.typing.NDArray[Union[numpy.uint8, numpy.uint16]]
_Out = TypeVar("_Out", bound=numpy.ndarray)

class Error(Exception):
    code: int
    line: str
    path: Optional[_Path]
    reason: Optional[str]
    def __init__(self, line: str, path: Optional[_Path] = ..., reason: Optional[str] = ...) -> None: ...

class ReadError(Error): ...
class WriteError(Error): ...

_Filter = Literal["nearest", "bilinear", "bicubic"]

@overload
def fisheye(image: numpy.ndarray, out: None = ..., *, barrel: Optional[Sequence[float]] = ...,
            center: Optional[Tuple[float, float]] = ..., radius: Optional[float] = ...,
            filter: _Filter = ..., outside: str = ..., threads: int = ...) -> _Image: ...
@overload
def fisheye(image: numpy.ndarray, out: _Out, *, barrel: Optional[Sequence[float]] = ...,
            center: Optional[Tuple[float, float]] = ..., radius: Optional[float] = ...,
            filter: _Filter = ..., outside: str = ..., threads: int = ...) -> _Out: ...
def fisheye_file(input: _Path, output: _Path, *, format: Optional[str] = ...,
                 strip: bool = ..., barrel: Optional[Sequence[float]] = ...,
                 center: Optional[Tuple[float, float]] = ..., radius: Optional[float] = ...,
                 filter: _Filter = ..., outside: str = ...) -> None: ...
def formats() -> tuple[str, str]: ...
