# The compiled module; the public names are in quindra.
from typing import List, Optional, Sequence, Tuple

import numpy

__version__: str

def fisheye(image: object, out: object = ..., threads: int = ...,
            barrel: Optional[Sequence[float]] = ..., center: Optional[Sequence[float]] = ...,
            radius: Optional[float] = ..., filter: str = ..., outside: str = ...) -> numpy.ndarray: ...
def check(image: object, name: str) -> None: ...
def fisheye_file(input: Optional[bytes], output: Optional[bytes], format: Optional[str] = ...,
                 strip: bool = ..., barrel: Optional[Sequence[float]] = ...,
                 center: Optional[Sequence[float]] = ..., radius: Optional[float] = ...,
                 filter: str = ..., outside: str = ...) -> Tuple[int, str, str, bool, List[str]]: ...
def formats() -> Tuple[str, str]: ...
def format_extension(name: str) -> Optional[str]: ...
