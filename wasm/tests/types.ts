// The package's declarations as a TypeScript user meets them: what must compile does,
// and what must not is marked @ts-expect-error (an unused one fails the check).
import { fisheye, loadFisheye, variant, type FisheyeImage, type FisheyeOptions } from "quindra-fisheye";

const picture = { data: new Uint8ClampedArray(16), width: 2, height: 2 };
const out: FisheyeImage = fisheye(picture);
const bytes: Uint8ClampedArray = out.data;
fisheye({ data: new Uint8Array(4), width: 1, height: 1 }, { filter: "bilinear", outside: "#ff0000" });
const options: FisheyeOptions = { barrel: [0, 1, -2, 1], center: [1, 1], radius: 1 };
fisheye(picture, options);
fisheye(picture, { barrel: [0.1, 0.2, 0.3] });
const which: "simd" | "plain" = variant;
const plain: Promise<typeof fisheye> = loadFisheye("plain");

// @ts-expect-error: a filter the tool does not have
fisheye(picture, { filter: "lanczos" });
// @ts-expect-error: two coefficients
fisheye(picture, { barrel: [1, 2] });
// @ts-expect-error: no pixels
fisheye({ width: 1, height: 1 });
// @ts-expect-error: a module that does not exist
loadFisheye("avx2");

export { bytes, which, plain };
