// The page: a photo opened from disk (picker or drop), a live preview of the fisheye on
// a reduced copy, the full-size result made in a worker, and the download. Nothing is
// sent anywhere: the photo is decoded, remapped and encoded here.
import { fisheye } from "./lib/index.js";

const $ = (id) => document.getElementById(id);
const form = $("options");
const status = $("status");
const before = $("before");
const preview = $("preview");
const result = $("result");
const download = $("download");

// The photo as decoded (EXIF orientation applied), full size and reduced.
let photo = null; // { name, full: ImageData, bitmap: ImageBitmap }
let reduced = null; // ImageData at the preview size
let scale = 1; // preview pixels per photo pixel
const PIXEL = { data: new Uint8ClampedArray(4), width: 1, height: 1 };

const worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });
let jobId = 0; // the latest full-size job; older replies are dropped
let busy = false;
let pending = false;

function setState(state, message) {
  document.body.dataset.state = state;
  if (message !== undefined) status.textContent = message;
}

// The form's options for a picture `factor` times the photo's size. Empty centre and
// radius fields leave the defaults (the middle, half the smaller side) to the module, an
// empty D leaves it 1 - A - B - C; another empty field is refused, with the reason.
function optionsFor(factor) {
  const number = (id) => ($(id).value === "" ? NaN : Number($(id).value));
  const barrel = ["barrel-a", "barrel-b", "barrel-c"].map(number);
  if ($("barrel-d").value !== "") barrel.push(number("barrel-d"));
  const options = { barrel, filter: $("filter").value };
  const cx = $("center-x").value;
  const cy = $("center-y").value;
  if (cx !== "" || cy !== "") {
    options.center = [
      cx === "" ? photo.full.width / 2 * factor : Number(cx) * factor,
      cy === "" ? photo.full.height / 2 * factor : Number(cy) * factor,
    ];
  }
  if ($("radius").value !== "") options.radius = Number($("radius").value) * factor;
  const outside = $("outside").value;
  options.outside = outside === "color" ? $("outside-color").value : outside;
  return options;
}

function drawInto(canvas, image) {
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext("2d").putImageData(image, 0, 0);
}

function pixelsOf(bitmap, width, height) {
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0, width, height);
  return ctx.getImageData(0, 0, width, height);
}

function makeReduced() {
  const longest = Number($("preview-size").value);
  const { width, height } = photo.full;
  scale = Math.min(1, longest / Math.max(width, height));
  reduced = pixelsOf(photo.bitmap, Math.max(1, Math.round(width * scale)),
    Math.max(1, Math.round(height * scale)));
  drawInto(before, reduced);
}

// The preview, on the main thread: a reduced copy is quick. Returns false when the
// options are refused (the message is shown).
function updatePreview() {
  if (photo === null) return false;
  try {
    // The values as typed are judged first, so that a refusal quotes them rather than
    // their scaled copies (the checks do not depend on the picture).
    fisheye(PIXEL, optionsFor(1));
    drawInto(preview, fisheye(reduced, optionsFor(reduced.width / photo.full.width)));
    return true;
  } catch (e) {
    // A full-size job still running has options older than these: its result is dropped.
    jobId += 1;
    pending = false;
    download.disabled = true;
    setState("error", e.message);
    return false;
  }
}

function startFullSize() {
  if (photo === null) return;
  if (busy) {
    pending = true;
    return;
  }
  busy = true;
  pending = false;
  jobId += 1;
  download.disabled = true;
  setState("working", `Making the full-size ${photo.full.width} × ${photo.full.height} result…`);
  const data = photo.full.data.slice();
  worker.postMessage({ id: jobId, width: photo.full.width, height: photo.full.height,
    data: data.buffer, options: optionsFor(1) }, [data.buffer]);
}

worker.onmessage = ({ data: reply }) => {
  busy = false;
  if (pending) {
    startFullSize();
    return;
  }
  if (reply.id !== jobId) return;
  if (reply.error) {
    setState("error", reply.error);
    return;
  }
  drawInto(result, new ImageData(new Uint8ClampedArray(reply.data), reply.width, reply.height));
  download.disabled = false;
  setState("done", `Done: ${photo.name}, ${reply.width} × ${reply.height} pixels. ` +
    "Choose a format and download it.");
};
worker.onerror = (e) => {
  busy = false;
  setState("error", `The full-size result failed: ${e.message}`);
};

function optionsChanged() {
  if (updatePreview()) startFullSize();
}

async function open(file) {
  if (!file) return;
  setState("loading", `Opening ${file.name}…`);
  let bitmap;
  try {
    // Turned as the camera recorded it. Colours are converted to sRGB where the file says
    // how (the saved picture carries no profile); untagged pictures keep their values.
    bitmap = await createImageBitmap(file, { imageOrientation: "from-image" });
  } catch {
    setState("error", `This browser cannot open "${file.name}"` +
      (file.type ? ` (${file.type})` : "") + ". It opens the picture formats it can show " +
      "(PNG, JPEG, WebP, GIF, BMP and AVIF in most browsers): convert the photo to one of " +
      "them first, or use the quindra-fisheye command-line tool.");
    return;
  }
  photo = { name: file.name, bitmap, full: pixelsOf(bitmap, bitmap.width, bitmap.height) };
  makeReduced();
  optionsChanged();
}

$("file").addEventListener("change", (e) => open(e.target.files[0]));
form.addEventListener("input", (e) => {
  if (e.target.id === "preview-size") {
    if (photo !== null) {
      makeReduced();
      updatePreview();
    }
    return;
  }
  optionsChanged();
});
// The fields take their defaults after this event: the new job starts on the next turn.
form.addEventListener("reset", () => {
  if (photo === null) return;
  setState("working", "Back to the default lens…");
  setTimeout(() => {
    makeReduced();
    optionsChanged();
  });
});

for (const type of ["dragenter", "dragover"]) {
  document.addEventListener(type, (e) => {
    e.preventDefault();
    document.body.classList.add("dragging");
  });
}
document.addEventListener("dragleave", (e) => {
  if (e.relatedTarget === null) document.body.classList.remove("dragging");
});
document.addEventListener("drop", (e) => {
  e.preventDefault();
  document.body.classList.remove("dragging");
  open(e.dataTransfer.files[0]);
});

download.addEventListener("click", () => {
  const type = $("format").value;
  result.toBlob((blob) => {
    if (blob === null) {
      setState("error", "The picture could not be encoded.");
      return;
    }
    const ext = { "image/png": "png", "image/jpeg": "jpg", "image/webp": "webp" }[blob.type] ?? "png";
    if (blob.type !== type) {
      status.textContent = `This browser cannot write ${type}; saved as ${blob.type} instead.`;
    }
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `${photo.name.replace(/\.[^.]*$/, "")}-fisheye.${ext}`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }, type, Number($("quality").value));
});
