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
const UNSUPPORTED = 2;

// Both buffers live in the module's 32-bit memory.
const MAX_PIXELS = 2 ** 28;

const FILTERS = ["nearest", "bilinear", "bicubic"];
const OUTSIDE_KEEP = 0;
const OUTSIDE_COLOR = 1;
const OUTSIDE_TRANSPARENT = 2;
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

function finiteNumbers(name, value, counts) {
  if (!Array.isArray(value) && !ArrayBuffer.isView(value)) {
    throw fail(TypeError, `${name} must be an array of ${counts.join(" or ")} numbers`);
  }
  if (!counts.includes(value.length)) {
    throw fail(RangeError, `${name} takes ${counts.join(" or ")} numbers, not ${value.length}`);
  }
  const out = Array.from(value);
  for (const v of out) {
    if (typeof v !== "number") throw fail(TypeError, `${name} must hold numbers only`);
    if (!Number.isFinite(v)) throw fail(RangeError, `${name} must hold finite numbers (got ${v})`);
  }
  return out;
}

function checkOutside(value) {
  if (typeof value !== "string") {
    throw fail(TypeError, 'outside must be "keep", "transparent" or a colour ("black", "#rrggbb")');
  }
  if (value === "keep") return { outside: OUTSIDE_KEEP, rgba: 0 };
  if (value === "transparent") return { outside: OUTSIDE_TRANSPARENT, rgba: 0 };
  if (value === "black") return { outside: OUTSIDE_COLOR, rgba: 0x000000ff };
  if (/^#[0-9a-fA-F]{6}$/.test(value)) {
    return { outside: OUTSIDE_COLOR, rgba: ((parseInt(value.slice(1), 16) << 8) | 0xff) >>> 0 };
  }
  throw fail(RangeError,
    `outside must be "keep", "transparent" or a colour ("black", "#rrggbb"), not "${value}"`);
}

// Every option checked, and turned into the lens the module takes. This is the one place
// that decides which lenses the module can apply.
function checkLens(options, width, height) {
  if (options === undefined) options = {};
  if (typeof options !== "object" || options === null) {
    throw fail(TypeError, "options must be an object");
  }
  for (const name of Object.keys(options)) {
    if (!OPTION_NAMES.has(name)) throw fail(TypeError, `unknown option "${name}"`);
  }
  const lens = {
    barrel: [0, 1, -2, 1],
    center: [width / 2, height / 2],
    radius: Math.min(width, height) / 2,
    filter: 0,
    outside: OUTSIDE_KEEP,
    rgba: 0,
  };
  if (options.barrel !== undefined) {
    const b = finiteNumbers("barrel", options.barrel, [3, 4]);
    lens.barrel = b.length === 4 ? b : [b[0], b[1], b[2], 1 - b[0] - b[1] - b[2]];
  }
  if (options.center !== undefined) lens.center = finiteNumbers("center", options.center, [2]);
  if (options.radius !== undefined) {
    const r = options.radius;
    if (typeof r !== "number") throw fail(TypeError, "radius must be a number");
    if (!Number.isFinite(r) || r <= 0) {
      throw fail(RangeError, `radius must be a number of pixels above 0 (got ${r})`);
    }
    lens.radius = r;
  }
  if (options.filter !== undefined) {
    if (typeof options.filter !== "string") throw fail(TypeError, "filter must be a string");
    lens.filter = FILTERS.indexOf(options.filter);
    if (lens.filter < 0) {
      throw fail(RangeError, `filter must be nearest, bilinear or bicubic, not "${options.filter}"`);
    }
  }
  if (options.outside !== undefined) Object.assign(lens, checkOutside(options.outside));

  // Until the module applies other lenses, only the default one goes through.
  const [a, b, c, d] = lens.barrel;
  const unsupported =
    !(a === 0 && b === 1 && c === -2 && d === 1) ? "barrel" :
    !(lens.center[0] === width / 2 && lens.center[1] === height / 2) ? "center" :
    lens.radius !== Math.min(width, height) / 2 ? "radius" :
    lens.filter !== 0 ? "filter" :
    lens.outside !== OUTSIDE_KEEP ? "outside" : null;
  if (unsupported !== null) {
    throw fail(RangeError, `${unsupported} other than the default is not yet supported`);
  }
  return lens;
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
  const { memory, qf_alloc, qf_free, qf_fisheye } = exports;
  return function fisheye(image, options) {
    const { data, width, height } = checkImage(image);
    const lens = checkLens(options, width, height);
    const n = data.length;
    const src = qf_alloc(n);
    const dst = src === 0 ? 0 : qf_alloc(n);
    try {
      if (dst === 0) throw fail(RangeError, `not enough memory for a ${width} x ${height} picture`);
      // The view is taken after the allocations: growing the memory detaches older ones.
      new Uint8Array(memory.buffer, src, n).set(data);
      const [a, b, c, d] = lens.barrel;
      const result = qf_fisheye(src, dst, width, height, a, b, c, d, lens.center[0],
        lens.center[1], lens.radius, lens.filter, lens.outside, lens.rgba);
      if (result === UNSUPPORTED) throw fail(RangeError, "this lens is not yet supported");
      if (result !== OK) throw fail(RangeError, `the picture was refused (${result})`);
      const out = new Uint8ClampedArray(n);
      out.set(new Uint8Array(memory.buffer, dst, n));
      return typeof ImageData === "function" ? new ImageData(out, width, height)
        : { data: out, width, height };
    } finally {
      if (dst !== 0) qf_free(dst);
      if (src !== 0) qf_free(src);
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
  });
  instance.exports._initialize();
  return bind(instance.exports);
}

/**
 * The fisheye of an RGBA picture held top row first, as a canvas holds it: a new picture
 * (an ImageData where the engine has one). Throws TypeError or RangeError before any work.
 */
export const fisheye = await loadFisheye();
