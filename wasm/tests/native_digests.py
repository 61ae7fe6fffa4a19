"""The package's golden digests, from the native Python module: for each option set in
api.test.mjs's table, the SHA-256 of quindra.fisheye's RGBA bytes on the same noise
picture (model.mjs's noisePicture). Prints the table's rows.

    cmake --preset release && cmake --build --preset release --target quindra_python
    PYTHONPATH=build/release/python /usr/bin/python3 wasm/tests/native_digests.py
"""
import hashlib
import json

import numpy
import quindra

# (width, height, seed, options), as in api.test.mjs.
CASES = [
    (61, 47, 21, {"barrel": [0.1, -0.3, 0.2]}),
    (61, 47, 22, {"barrel": [0.1, 0.2, 0.3], "filter": "bilinear"}),
    (203, 150, 23, {"barrel": [0, 0, 0.5, 0.5], "center": [40.25, 30.5], "filter": "bilinear"}),
    (203, 150, 24, {"radius": 33.5, "filter": "bicubic", "outside": "#ff8800"}),
    (97, 64, 25, {"barrel": [-0.2, 0, 0, 1.3], "filter": "bicubic", "outside": "transparent"}),
    (97, 64, 26, {"center": [3, 60], "radius": 80, "outside": "black"}),
]


def noise_picture(width, height, seed):
    """model.mjs's noisePicture: xorshift32, one byte per step."""
    s = seed & 0xFFFFFFFF or 1
    out = bytearray(width * height * 4)
    for i in range(len(out)):
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        out[i] = s & 0xFF
    return numpy.frombuffer(bytes(out), numpy.uint8).reshape(height, width, 4)


for width, height, seed, options in CASES:
    result = quindra.fisheye(noise_picture(width, height, seed), **options)
    digest = hashlib.sha256(numpy.ascontiguousarray(result).tobytes()).hexdigest()
    print(f'  [{width}, {height}, {seed}, {json.dumps(options)},\n    "{digest}"],')
