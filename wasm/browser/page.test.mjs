// The page in the installed Chromium, headless, served from 127.0.0.1: a PNG opened
// through #file gives, in #result, exactly the pixels the command-line tool writes for
// that PNG; the preview follows the options; a screenshot is saved for the README.
//
//   QUINDRA_WEB_DIR   the built page (build/wasm/web)
//   QUINDRA_TOOL      the native tool (build/release/cli/quindra-fisheye)
//   QUINDRA_SCREENSHOT where to save the screenshot (optional)
//   CHROMIUM          the browser (default /usr/bin/chromium)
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
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
for (const [what, path] of [["QUINDRA_WEB_DIR", webDir], ["QUINDRA_TOOL", tool], ["CHROMIUM", chromium]]) {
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
  await page.waitForFunction((s) => s.includes(document.body.dataset.state), { timeout: 60000 },
    states);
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
  const got = await canvasPixels("result");
  assert.equal(got.width, expected.width);
  assert.equal(got.height, expected.height);
  let differ = 0, first = null;
  for (let p = 0; p < got.width * got.height; ++p) {
    for (let c = 0; c < 4; ++c) {
      const want = c < 3 ? expected.data[p * 3 + c] : 255;
      if (got.data[p * 4 + c] !== want) {
        differ += 1;
        first ??= `x=${p % got.width} y=${Math.floor(p / got.width)} channel ${c}: ` +
          `${got.data[p * 4 + c]}, the tool ${want}`;
      }
    }
  }
  assert.equal(differ, 0, `${differ} bytes differ from the tool's, first at ${first}`);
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

  // A lens the module does not apply yet is refused with the reason, on the page.
  await page.select("#filter", "bilinear");
  assert.equal(await waitForState("error"), "error");
  assert.match(await page.$eval("#status", (e) => e.textContent), /filter .*not yet supported/);
  await page.select("#filter", "nearest");
  assert.equal(await waitForState("done"), "done");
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
