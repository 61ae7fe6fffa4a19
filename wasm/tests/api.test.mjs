// The package as built (QUINDRA_NPM_DIR): its bytes against the plain model on both
// modules, and its refusals.
import assert from "node:assert/strict";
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
    [good, { barrel: [1, 2] }, RangeError, /barrel takes 3 or 4 numbers, not 2/],
    [good, { barrel: [0, 1, NaN] }, RangeError, /finite/],
    [good, { center: [1, "2"] }, TypeError, /center must hold numbers/],
    [good, { radius: -1 }, RangeError, /radius must be a number of pixels above 0/],
    [good, { radius: Infinity }, RangeError, /radius/],
    [good, { filter: "cubic" }, RangeError, /nearest, bilinear or bicubic, not "cubic"/],
    [good, { outside: "#12345" }, RangeError, /outside must be/],
    [good, { outside: 0 }, TypeError, /outside must be/],
    // Valid, but not applied by this version of the module.
    [good, { barrel: [0, 0, 0.5, 0.5] }, RangeError, /barrel other than the default is not yet supported/],
    // Three coefficients take D = 1 - A - B - C: here 2, not the default.
    [good, { barrel: [0, 1, -2] }, RangeError, /barrel .*not yet supported/],
    [good, { center: [1, 1] }, RangeError, /center .*not yet supported/],
    [good, { radius: 5 }, RangeError, /radius .*not yet supported/],
    [good, { filter: "bilinear" }, RangeError, /filter .*not yet supported/],
    [good, { outside: "#ff8800" }, RangeError, /outside .*not yet supported/],
    [good, { outside: "transparent" }, RangeError, /outside .*not yet supported/],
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
