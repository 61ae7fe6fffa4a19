// The full-size result, away from the page's thread: one job at a time, the pixels
// handed over and back without copies.
import { fisheye } from "./lib/index.js";

self.onmessage = ({ data: job }) => {
  try {
    const out = fisheye({ data: new Uint8ClampedArray(job.data), width: job.width,
      height: job.height }, job.options);
    self.postMessage({ id: job.id, width: out.width, height: out.height, data: out.data.buffer },
      [out.data.buffer]);
  } catch (e) {
    self.postMessage({ id: job.id, error: e.message });
  }
};
