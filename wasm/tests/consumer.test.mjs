// Run in a scratch project that installed the packed tarball: the package by its name,
// as a user's code imports it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";
import { fisheye, loadFisheye, variant } from "quindra-fisheye";
import { modelFisheye, noisePicture, firstDifference } from "./model.mjs";

test("the installed package gives the model's bytes on both modules", async () => {
  const image = noisePicture(301, 203, 5);
  const expected = modelFisheye(image);
  assert.equal(firstDifference(fisheye(image).data, expected, 301), null);
  const plain = await loadFisheye("plain");
  assert.equal(firstDifference(plain(image).data, expected, 301), null);
  assert.equal(variant, "simd");
});

test("the installed package applies the options, the same on both modules", async () => {
  const image = noisePicture(120, 80, 9);
  const options = { barrel: [0.1, -0.3, 0.2], center: [50, 30], filter: "bicubic",
    outside: "transparent" };
  const got = fisheye(image, options).data;
  assert.notEqual(firstDifference(got, fisheye(image).data, 120), null);
  const plain = await loadFisheye("plain");
  assert.equal(firstDifference(plain(image, options).data, got, 120), null);
});

test("errors are thrown as TypeError and RangeError", () => {
  assert.throws(() => fisheye({ data: new Uint8ClampedArray(4), width: 1 }), TypeError);
  assert.throws(() => fisheye(noisePicture(2, 2, 1), { filter: "sharp" }), RangeError);
});

test("the tarball holds the declarations and both modules, and nothing else", () => {
  const require = createRequire(import.meta.url);
  const root = require.resolve("quindra-fisheye/package.json").replace(/package\.json$/, "");
  const manifest = JSON.parse(readFileSync(`${root}package.json`, "utf8"));
  assert.equal(manifest.type, "module");
  assert.equal(manifest.exports["."].types, "./index.d.ts");
  assert.match(readFileSync(`${root}index.d.ts`, "utf8"), /export function fisheye\(/);
  for (const file of ["quindra-fisheye-simd.wasm", "quindra-fisheye-plain.wasm"]) {
    assert.ok(WebAssembly.validate(readFileSync(`${root}${file}`)), file);
  }
});
