// The package as built (QUINDRA_NPM_DIR): its bytes against the plain model on both
// modules, against the native build's digests for other lenses, and its refusals.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { modelFisheye, noisePicture, firstDifference } from "./model.mjs";

const dir = process.env.QUINDRA_NPM_DIR;
assert.ok(dir, "QUINDRA_NPM_DIR must name the built package");
const pkg = await import(pathToFileURL(`${dir}/index.js`).href);
const modules = { simd: await pkg.loadFisheye("simd"), plain: await pkg.loadFisheye("plain") };

// Odd and even sides, a single pixel, one row and one column, and a picture wider than
// the kernel's strips of columns.
const sizes = [[1, 1], [2, 1], [1, 9], [3, 3], [6, 7], [101, 99], [640, 480], [17, 1000],
  [2301, 5], [1200, 801]];

test("both modules give the model's bytes", () => {
  for (const [name, run] of Object.entries(modules)) {
    sizes.forEach(([w, h], i) => {
      const image = noisePicture(w, h, 1000 + i);
      const got = run(image);
      assert.equal(got.width, w);
      assert.equal(got.height, h);
      assert.ok(got.data instanceof Uint8ClampedArray);
      const diff = firstDifference(got.data, modelFisheye(image), w);
      assert.equal(diff, null, `${name} ${w}x${h}: ${diff}`);
    });
  }
});

test("Node runs the SIMD module; the input is left as it was", () => {
  assert.equal(pkg.variant, "simd");
  const image = noisePicture(64, 48, 7);
  const before = image.data.slice();
  const out = pkg.fisheye(image);
  assert.notEqual(out.data, image.data);
  assert.deepEqual(image.data, before);
  // A Uint8Array does as well as a Uint8ClampedArray.
  const plainArray = { ...image, data: new Uint8Array(image.data) };
  assert.deepEqual(pkg.fisheye(plainArray).data, out.data);
});

test("the default lens spelled out gives the default bytes", () => {
  const image = noisePicture(33, 20, 3);
  const expected = pkg.fisheye(image).data;
  for (const options of [{}, { barrel: [0, 1, -2, 1] },
    { center: [16.5, 10] }, { radius: 10 }, { filter: "nearest" }, { outside: "keep" }]) {
    assert.deepEqual(pkg.fisheye(image, options).data, expected, JSON.stringify(options));
  }
});

// The SHA-256 of quindra.fisheye's bytes on the same picture in the native build
// (native_digests.py prints these rows): every coefficient form, the centre, the radius,
// each filter on alpha that varies, and each edge rule.
const NATIVE = [
  [61, 47, 21, { barrel: [0.1, -0.3, 0.2] },
    "5cd741a6397160021a4e049804136ae740e6a8827cb6e186c80b5c4968f7cd07"],
  [61, 47, 22, { barrel: [0.1, 0.2, 0.3], filter: "bilinear" },
    "612e81ab73e40e61bf1d993407f8dee63367dbfd4bc8e82690d8f8395d7daa7b"],
  [203, 150, 23, { barrel: [0, 0, 0.5, 0.5], center: [40.25, 30.5], filter: "bilinear" },
    "607ce7531098217dca9555e4c0f0c3e692b654da807d0c47b0ac3b4abf814cab"],
  [203, 150, 24, { radius: 33.5, filter: "bicubic", outside: "#ff8800" },
    "f11c57db6dd80898d67d1d26cf7a88444b66bead77537352f3e8906efbb38936"],
  [97, 64, 25, { barrel: [-0.2, 0, 0, 1.3], filter: "bicubic", outside: "transparent" },
    "d0e091b60a7c2f63a68b6456a59e7d1bb5e503fd6a74256aea3bff7743e8fc14"],
  [97, 64, 26, { center: [3, 60], radius: 80, outside: "black" },
    "c871b5e1996092f5a9c637ff1c7ef5a7b524e463300cb2e63202870abe1f75fe"],
];

test("other lenses give the native build's bytes on both modules", () => {
  for (const [w, h, seed, options, digest] of NATIVE) {
    const image = noisePicture(w, h, seed);
    for (const [name, run] of Object.entries(modules)) {
      const got = createHash("sha256").update(run(image, options).data).digest("hex");
      assert.equal(got, digest, `${name} ${w}x${h} ${JSON.stringify(options)}`);
    }
  }
});

test("refusals: TypeError or RangeError with the reason", () => {
  const good = noisePicture(4, 3, 1);
  const cases = [
    [null, undefined, TypeError, /object with data, width and height/],
    [{ ...good, width: "4" }, undefined, TypeError, /width must be a number/],
    [{ ...good, width: 0 }, undefined, RangeError, /width must be a whole number/],
    [{ ...good, height: 2.5 }, undefined, RangeError, /height must be a whole number/],
    [{ ...good, data: [1, 2, 3] }, undefined, TypeError, /Uint8ClampedArray/],
    [{ ...good, data: new Uint8ClampedArray(47) }, undefined, RangeError, /holds 47 bytes.*has 48/],
    [{ data: new Uint8ClampedArray(0), width: 1 << 15, height: 1 << 14 }, undefined, RangeError,
      /too large/],
    [good, 5, TypeError, /options must be an object/],
    [good, { radious: 3 }, TypeError, /unknown option "radious"/],
    [good, { barrel: "0,1,-2,1" }, TypeError, /barrel must be an array/],
    [good, { center: [1, "2"] }, TypeError, /center must hold numbers/],
    [good, { radius: "5" }, TypeError, /radius must be a number/],
    [good, { filter: 1 }, TypeError, /filter must be a string/],
    [good, { outside: 0 }, TypeError, /outside must be a string/],
    // The values, judged by the tool's parsers, with their reasons.
    [good, { barrel: [1, 2] }, RangeError,
      /^quindra-fisheye: barrel: expected 3 or 4 coefficients A, B, C\[, D\], not 2$/],
    [good, { barrel: [] }, RangeError, /barrel: expected 3 or 4 coefficients .*not 0$/],
    [good, { barrel: [0, 1, -2, 1, 0] }, RangeError, /barrel: .*not 5$/],
    [good, { barrel: [0, 1, NaN] }, RangeError,
      /barrel: C = nan is not a finite single-precision number$/],
    [good, { barrel: [1e39, 0, 0, 1] }, RangeError,
      /barrel: A = 1e\+39 is not a finite single-precision number$/],
    // D = 1 - A - B - C overflows although each of A, B, C is a float.
    [good, { barrel: [-3e38, -3e38, 0] }, RangeError,
      /barrel: D = 6e\+38 is not a finite single-precision number \(D = 1 - A - B - C\)$/],
    [good, { center: [1] }, RangeError, /center: expected two numbers \(X, Y\), not 1$/],
    [good, { center: [Infinity, 0] }, RangeError,
      /center: the centre inf,0 is not a pair of finite single-precision numbers$/],
    [good, { radius: -1 }, RangeError, /^quindra-fisheye: radius: expected a number of pixels above 0, not -1$/],
    [good, { radius: 0 }, RangeError, /radius: .*not 0$/],
    [good, { radius: Infinity }, RangeError, /radius: .*not inf$/],
    [good, { radius: 1e-40 }, RangeError, /radius: .*not 1e-40$/],
    [good, { filter: "cubic" }, RangeError,
      /^quindra-fisheye: filter: expected nearest, bilinear or bicubic, not 'cubic'$/],
    [good, { filter: "Bilinear" }, RangeError, /filter: .*not 'Bilinear'$/],
    [good, { outside: "#12345g" }, RangeError,
      /outside: expected a colour #rrggbb of six hex digits, not '#12345g'$/],
    [good, { outside: "red\u00e9" }, RangeError,
      /outside: expected keep, black, transparent or a colour #rrggbb, not 'red\\xc3\\xa9'$/],
  ];
  for (const [image, options, Kind, message] of cases) {
    assert.throws(() => pkg.fisheye(image, options), (e) => {
      assert.ok(e instanceof Kind, `${e.constructor.name} for ${JSON.stringify(options)}: ${e.message}`);
      assert.match(e.message, message);
      assert.match(e.message, /^quindra-fisheye: /);
      return true;
    });
  }
});

test("a picture larger than the module's first memory grows it", () => {
  const image = noisePicture(2000, 1500, 11);
  const diff = firstDifference(modules.plain(image).data, modules.simd(image).data, 2000);
  assert.equal(diff, null, diff);
});
