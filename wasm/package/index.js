// Fisheye distortion of RGBA pictures, in WebAssembly: the same bytes as the
// quindra-fisheye tool gives for the same PNG. Works in browsers (main thread and
// workers) and in Node 18+. The module is loaded once, when this file is imported.

// A module holding one SIMD instruction: engines without WebAssembly SIMD refuse it.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // type: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of that type
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x11, 0x0b, // i32.const 0, i32x4.splat
]);

// The module's results (wasm/fisheye_entry.cpp).
const OK = 0;

// Both buffers live in the module's 32-bit memory.
const MAX_PIXELS = 2 ** 28;

const OPTION_NAMES = new Set(["barrel", "center", "radius", "filter", "outside"]);

function fail(Kind, message) {
  return new Kind(`quindra-fisheye: ${message}`);
}

function checkImage(image) {
  if (typeof image !== "object" || image === null) {
    throw fail(TypeError, "the picture must be an object with data, width and height");
  }
  const { data, width, height } = image;
  for (const [name, value] of [["width", width], ["height", height]]) {
    if (typeof value !== "number") throw fail(TypeError, `${name} must be a number`);
    if (!Number.isInteger(value) || value < 1) {
      throw fail(RangeError, `${name} must be a whole number of pixels, at least 1 (got ${value})`);
    }
  }
  if (!(data instanceof Uint8ClampedArray || data instanceof Uint8Array)) {
    throw fail(TypeError, "data must be a Uint8ClampedArray or Uint8Array of RGBA bytes");
  }
  if (width * height > MAX_PIXELS) {
    throw fail(RangeError, `a ${width} x ${height} picture is too large (at most ${MAX_PIXELS} pixels)`);
  }
  const needed = width * height * 4;
  if (data.length !== needed) {
    throw fail(RangeError,
      `data holds ${data.length} bytes; a ${width} x ${height} RGBA picture has ${needed}`);
  }
  return { data, width, height };
}

function numbers(name, value) {
  if (!Array.isArray(value) && !ArrayBuffer.isView(value)) {
    throw fail(TypeError, `${name} must be an array of numbers`);
  }
  const out = Array.from(value);
  for (const v of out) {
    if (typeof v !== "number") throw fail(TypeError, `${name} must hold numbers only`);
  }
  return out;
}

// The options' types, checked here; their values are the module's to judge (qf_lens),
// with the tool's own parsers and reasons.
function checkOptions(options) {
  if (options === undefined) options = {};
  if (typeof options !== "object" || options === null) {
    throw fail(TypeError, "options must be an object");
  }
  for (const name of Object.keys(options)) {
    if (!OPTION_NAMES.has(name)) throw fail(TypeError, `unknown option "${name}"`);
  }
  const { barrel, center, radius, filter = "nearest", outside = "keep" } = options;
  if (radius !== undefined && typeof radius !== "number") {
    throw fail(TypeError, "radius must be a number");
  }
  for (const [name, value] of [["filter", filter], ["outside", outside]]) {
    if (typeof value !== "string") throw fail(TypeError, `${name} must be a string`);
  }
  return {
    barrel: barrel === undefined ? null : numbers("barrel", barrel),
    center: center === undefined ? null : numbers("center", center),
    radius, filter, outside,
  };
}

function cString(memory, at) {
  const bytes = new Uint8Array(memory.buffer, at);
  return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}

async function wasmBytes(url) {
  if (url.protocol === "file:") {
    // Node: fetch() does not read files.
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`quindra-fisheye: cannot load ${url}: ${response.status}`);
  return response.arrayBuffer();
}

function bind(exports) {
  const { memory, qf_alloc, qf_free, qf_lens, qf_lens_error, qf_fisheye } = exports;

  // The options' values, checked by the module: a lens to free, or a RangeError.
  function makeLens({ barrel, center, radius, filter, outside }) {
    const texts = new TextEncoder().encode(`${filter}\0${outside}\0`);
    const at = qf_alloc(texts.length);
    if (at === 0) throw fail(RangeError, "not enough memory for the options");
    let lens;
    try {
      new Uint8Array(memory.buffer, at, texts.length).set(texts);
      // Counts of -1: not given. A wrong count is the module's to refuse.
      const [a = 0, b = 0, c = 0, d = 0] = barrel?.length <= 4 ? barrel : [];
      const [x = 0, y = 0] = center?.length === 2 ? center : [];
      lens = qf_lens(a, b, c, d, barrel?.length ?? -1, center?.length ?? -1, x, y,
        radius === undefined ? 0 : 1, radius ?? 0, at, at + texts.indexOf(0) + 1);
    } finally {
      qf_free(at);
    }
    if (lens === 0) throw fail(RangeError, cString(memory, qf_lens_error()));
    return lens;
  }

  return function fisheye(image, options) {
    const { data, width, height } = checkImage(image);
    const lens = makeLens(checkOptions(options));
    const n = data.length;
    const src = qf_alloc(n);
    const dst = src === 0 ? 0 : qf_alloc(n);
    try {
      if (dst === 0) throw fail(RangeError, `not enough memory for a ${width} x ${height} picture`);
      // The view is taken after the allocations: growing the memory detaches older ones.
      new Uint8Array(memory.buffer, src, n).set(data);
      const result = qf_fisheye(src, dst, width, height, lens);
      if (result !== OK) throw fail(RangeError, `the picture was refused (${result})`);
      const out = new Uint8ClampedArray(n);
      out.set(new Uint8Array(memory.buffer, dst, n));
      return typeof ImageData === "function" ? new ImageData(out, width, height)
        : { data: out, width, height };
    } finally {
      if (dst !== 0) qf_free(dst);
      if (src !== 0) qf_free(src);
      qf_free(lens);
    }
  };
}

/** Whether this engine runs WebAssembly SIMD, and so which module `fisheye` uses. */
export const variant = WebAssembly.validate(SIMD_PROBE) ? "simd" : "plain";

/** A `fisheye` function on a module of its own: "simd" (where the engine has it) or "plain". */
export async function loadFisheye(which = variant) {
  if (which !== "simd" && which !== "plain") {
    throw fail(RangeError, `the module is "simd" or "plain", not "${which}"`);
  }
  const url = new URL(`./quindra-fisheye-${which}.wasm`, import.meta.url);
  const { instance } = await WebAssembly.instantiate(await wasmBytes(url), {
    env: { emscripten_notify_memory_growth() {} },
    // What the C++ library calls on an abort (it never should): an error, not an exit.
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new Error(`quindra-fisheye: the module aborted (${code})`); },
    },
  });
  instance.exports._initialize();
  return bind(instance.exports);
}

/**
 * The fisheye of an RGBA picture held top row first, as a canvas holds it: a new picture
 * (an ImageData where the engine has one). Throws TypeError or RangeError before any work.
 */
export const fisheye = await loadFisheye();
