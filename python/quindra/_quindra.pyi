# The compiled module; the public names are in quindra.
from typing import Optional, Tuple

import numpy

__version__: str

def fisheye(image: object, out: object = ..., threads: int = ...) -> numpy.ndarray: ...
def check(image: object, name: str) -> None: ...
def fisheye_file(input: Optional[bytes], output: Optional[bytes]) -> Tuple[int, str, str, bool]: ...
