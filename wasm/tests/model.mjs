// A plain model of the remap for the package's tests, written from the formula: every
// operation rounded to single precision with Math.fround, as the C++ reference does.
// The picture is held top row first; the remap counts rows from the bottom, as the tool
// does with a decoded PNG.
const f = Math.fround;

export function modelFisheye({ data, width, height }) {
  const out = new Uint8ClampedArray(data);
  const cx = f(f(width) * 0.5);
  const cy = f(f(height) * 0.5);
  const radius = cy < cx ? cy : cx;
  const inv = f(1 / radius);
  for (let y = 0; y < height; ++y) {
    const dy = f(y - cy);
    const dy2 = f(dy * dy);
    for (let x = 0; x < width; ++x) {
      const dx = f(x - cx);
      const s = f(f(dx * dx) + dy2);
      const k = f(1 - f(f(Math.sqrt(s)) * inv));
      const k2 = f(k * k);
      const sx = Math.trunc(f(f(k2 * dx) + cx));
      const sy = Math.trunc(f(f(k2 * dy) + cy));
      if (sx < 0 || sx >= width || sy < 0 || sy >= height) continue;
      const to = ((height - 1 - y) * width + x) * 4;
      const from = ((height - 1 - sy) * width + sx) * 4;
      for (let i = 0; i < 4; ++i) out[to + i] = data[from + i];
    }
  }
  return out;
}

// Seeded noise, so that nearly any wrong sample changes the bytes.
export function noisePicture(width, height, seed) {
  const data = new Uint8ClampedArray(width * height * 4);
  let s = seed >>> 0 || 1;
  for (let i = 0; i < data.length; ++i) {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    data[i] = s & 0xff;
  }
  return { data, width, height };
}

// Index and neighbourhood of the first byte that differs, for failure messages.
export function firstDifference(a, b, width) {
  for (let i = 0; i < a.length; ++i) {
    if (a[i] !== b[i]) {
      const p = i >> 2;
      return `first difference at x=${p % width} y=${Math.floor(p / width)} byte ${i & 3}: ` +
        `got ${a[i]}, expected ${b[i]}`;
    }
  }
  return a.length === b.length ? null : `lengths differ: ${a.length} and ${b.length}`;
}
