// The page in the installed Chromium, headless, served from 127.0.0.1: a PNG opened
// through #file gives, in #result, exactly the pixels the command-line tool writes for
// that PNG, and with other options set from the keyboard, exactly the native Python
// module's; the preview follows the options; a screenshot is saved for the README.
//
//   QUINDRA_WEB_DIR    the built page (build/wasm/web)
//   QUINDRA_TOOL       the native tool (build/release/cli/quindra-fisheye)
//   QUINDRA_PYTHONPATH where the native build's `quindra` package is (build/release/python)
//   QUINDRA_SCREENSHOT where to save the screenshot (optional)
//   CHROMIUM           the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { after, before, test } from "node:test";
import puppeteer from "puppeteer-core";
import { decodePng, encodePng } from "./png.mjs";

const webDir = process.env.QUINDRA_WEB_DIR && resolve(process.env.QUINDRA_WEB_DIR);
const tool = process.env.QUINDRA_TOOL;
const pythonPath = process.env.QUINDRA_PYTHONPATH;
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
for (const [what, path] of [["QUINDRA_WEB_DIR", webDir], ["QUINDRA_TOOL", tool],
  ["QUINDRA_PYTHONPATH", pythonPath && join(pythonPath, "quindra")], ["CHROMIUM", chromium]]) {
  assert.ok(path && existsSync(path), `${what} must name an existing file (got ${path})`);
}

// A picture with no symmetry (a flipped or mirrored result shows), smooth areas and
// sharp edges, and a little noise so that nearly every wrong sample changes a byte.
function testPicture(width, height) {
  const data = new Uint8Array(width * height * 3);
  let s = 12345;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      s = (s * 1103515245 + 12345) >>> 0;
      const noise = (s >>> 24) & 15;
      const stripe = ((x + 2 * y) >> 5) & 1;
      const inSun = (x - width * 0.7) ** 2 + (y - height * 0.3) ** 2 < (height * 0.15) ** 2;
      const i = (y * width + x) * 3;
      data[i] = inSun ? 250 : 40 + (180 * y) / height + noise;
      data[i + 1] = inSun ? 200 - noise : stripe ? 150 + noise : 90 + (100 * x) / width;
      data[i + 2] = inSun ? 60 : 220 - (150 * y) / height + noise;
    }
  }
  return { width, height, channels: 3, data };
}

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css",
  ".wasm": "application/wasm" };
let server, browser, page, base;
const pageErrors = [];
const work = mkdtempSync(join(tmpdir(), "quindra-page-"));

before(async () => {
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(webDir, path.endsWith("/") ? `${path}index.html` : path);
    if (!file.startsWith(webDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Chromium's sandbox refuses to run as root.
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
  page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });
  await page.goto(base, { waitUntil: "load" });
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function waitForState(...states) {
  try {
    await page.waitForFunction((s) => s.includes(document.body.dataset.state),
      { timeout: 60000 }, states);
  } catch (e) {
    const [state, text] = await page.evaluate(() =>
      [document.body.dataset.state, document.getElementById("status").textContent]);
    throw new Error(`waiting for ${states.join(" or ")}: still ${state}, "${text}"`, { cause: e });
  }
  return page.evaluate(() => document.body.dataset.state);
}

async function canvasPixels(id) {
  const b64 = await page.evaluate((canvasId) => {
    const c = document.getElementById(canvasId);
    const bytes = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return [c.width, c.height, btoa(s)];
  }, id);
  return { width: b64[0], height: b64[1], data: Buffer.from(b64[2], "base64") };
}

// The canvas's RGBA against a reference of 3 (opaque) or 4 channels.
function assertSamePixels(got, expected, whose) {
  assert.equal(got.width, expected.width);
  assert.equal(got.height, expected.height);
  const n = expected.channels;
  let differ = 0, first = null;
  for (let p = 0; p < got.width * got.height; ++p) {
    for (let c = 0; c < 4; ++c) {
      const want = c < n ? expected.data[p * n + c] : 255;
      if (got.data[p * 4 + c] !== want) {
        differ += 1;
        first ??= `x=${p % got.width} y=${Math.floor(p / got.width)} channel ${c}: ` +
          `${got.data[p * 4 + c]}, ${whose} ${want}`;
      }
    }
  }
  assert.equal(differ, 0, `${differ} bytes differ from ${whose}'s, first at ${first}`);
}

// quindra.fisheye of the native build on the picture as the page holds it (RGBA, opaque).
function nativeFisheye(picture, options) {
  const rgba = Buffer.alloc(picture.width * picture.height * 4, 255);
  for (let p = 0; p < picture.width * picture.height; ++p) {
    rgba.set(picture.data.subarray(p * 3, p * 3 + 3), p * 4);
  }
  const raw = join(work, "native.rgba");
  writeFileSync(raw, rgba);
  const script = `
import json, sys, numpy, quindra
w, h, path, options = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
a = numpy.fromfile(path, numpy.uint8).reshape(h, w, 4)
sys.stdout.buffer.write(quindra.fisheye(a, **options).tobytes())`;
  const out = execFileSync("/usr/bin/python3", ["-c", script, String(picture.width),
    String(picture.height), raw, JSON.stringify(options)],
  { env: { ...process.env, PYTHONPATH: pythonPath }, maxBuffer: 1 << 28 });
  return { width: picture.width, height: picture.height, channels: 4, data: out };
}

// A field set as a person would, from the keyboard: focus, select all, type.
async function typeInto(id, text) {
  await page.focus(`#${id}`);
  await page.keyboard.down("Control");
  await page.keyboard.press("KeyA");
  await page.keyboard.up("Control");
  if (text === "") await page.keyboard.press("Backspace");
  else await page.keyboard.type(text);
}

test("the full-size result is the tool's output, byte for byte", async () => {
  const picture = testPicture(640, 427);
  const input = join(work, "photo.png");
  const output = join(work, "photo-fisheye.png");
  writeFileSync(input, encodePng(picture));
  execFileSync(tool, [input, output]);
  const expected = decodePng(readFileSync(output));
  assert.equal(expected.channels, 3);

  await (await page.$("#file")).uploadFile(input);
  assert.equal(await waitForState("done", "error"), "done",
    await page.$eval("#status", (e) => e.textContent));
  assertSamePixels(await canvasPixels("result"), expected, "the tool");
  assert.deepEqual(pageErrors, []);

  if (process.env.QUINDRA_SCREENSHOT) {
    await page.screenshot({ path: process.env.QUINDRA_SCREENSHOT, fullPage: true });
  }
});

test("the preview follows the options", async () => {
  const first = await canvasPixels("preview");
  assert.equal(Math.max(first.width, first.height), 480);
  await page.select("#preview-size", "256");
  await page.waitForFunction(() => document.getElementById("preview").width === 256);
  const smaller = await canvasPixels("preview");
  assert.notDeepEqual(smaller.data, first.data);

  await page.select("#filter", "bilinear");
  assert.equal(await waitForState("done", "error"), "done",
    await page.$eval("#status", (e) => e.textContent));
  const bilinear = await canvasPixels("preview");
  assert.equal(bilinear.width, smaller.width);
  assert.notDeepEqual(bilinear.data, smaller.data);

  // A value the module refuses is shown with the tool's reason, and mending it recovers.
  await typeInto("radius", "-5");
  assert.equal(await waitForState("error"), "error");
  assert.match(await page.$eval("#status", (e) => e.textContent),
    /radius: expected a number of pixels above 0, not -5/);
  await typeInto("radius", "");
  assert.equal(await waitForState("done"), "done");
  assert.deepEqual(pageErrors, []);
});

test("every control is labelled", async () => {
  const unlabelled = await page.$$eval("input, select, button", (all) =>
    all.filter((e) => e.labels?.length === 0 && !e.textContent.trim()).map((e) => e.id));
  assert.deepEqual(unlabelled, []);
});

test("other options, set from the keyboard, give the native module's bytes", async () => {
  const picture = testPicture(301, 207);
  const input = join(work, "small.png");
  writeFileSync(input, encodePng(picture));
  await (await page.$("#file")).uploadFile(input);
  assert.equal(await waitForState("done", "error"), "done",
    await page.$eval("#status", (e) => e.textContent));

  // Three coefficients (D = 1 - A - B - C), an off-centre point, a radius, bicubic, a colour.
  for (const [id, text] of [["barrel-a", "0.1"], ["barrel-b", "-0.3"], ["barrel-c", "0.2"],
    ["barrel-d", ""], ["center-x", "120.5"], ["center-y", "90"], ["radius", "140"]]) {
    await typeInto(id, text);
  }
  await page.select("#filter", "bicubic");
  await page.select("#outside", "color");
  await page.$eval("#outside-color", (e) => {
    e.value = "#ff8800";
    e.dispatchEvent(new Event("input", { bubbles: true }));
  });
  assert.equal(await waitForState("done", "error"), "done",
    await page.$eval("#status", (e) => e.textContent));
  const expected = nativeFisheye(picture, { barrel: [0.1, -0.3, 0.2], center: [120.5, 90],
    radius: 140, filter: "bicubic", outside: "#ff8800" });
  assertSamePixels(await canvasPixels("result"), expected, "quindra.fisheye");

  // The reset button, from the keyboard, brings back the default lens: the tool's bytes.
  await page.focus("#reset");
  await page.keyboard.press("Enter");
  assert.equal(await waitForState("done", "error"), "done");
  const output = join(work, "small-fisheye.png");
  execFileSync(tool, [input, output]);
  assertSamePixels(await canvasPixels("result"), decodePng(readFileSync(output)), "the tool");
  assert.deepEqual(pageErrors, []);
});

test("a file the browser cannot decode is refused on the page", async () => {
  const bogus = join(work, "notes.png");
  writeFileSync(bogus, "this is not a picture");
  await (await page.$("#file")).uploadFile(bogus);
  assert.equal(await waitForState("error"), "error");
  assert.match(await page.$eval("#status", (e) => e.textContent),
    /cannot open "notes.png".*convert the photo/);
});
