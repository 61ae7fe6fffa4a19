/** An RGBA picture held top row first, as `CanvasRenderingContext2D.getImageData` gives it. */
export interface ImageDataLike {
  readonly data: Uint8ClampedArray | Uint8Array;
  readonly width: number;
  readonly height: number;
}

/** The result: an `ImageData` where the engine has one, else an object of the same shape. */
export interface FisheyeImage {
  readonly data: Uint8ClampedArray;
  readonly width: number;
  readonly height: number;
}

export type Filter = "nearest" | "bilinear" | "bicubic";

/** The tool's options, with the same meanings. */
export interface FisheyeOptions {
  /** Lens coefficients A, B, C[, D]: r maps to r * (A*p^3 + B*p^2 + C*p + D), p = r / radius. Default 0, 1, -2, 1. */
  barrel?: readonly [number, number, number] | readonly [number, number, number, number];
  /** The centre in pixels from the left and top edges. Default: the middle of the picture. */
  center?: readonly [number, number];
  /** The radius in pixels. Default: half the smaller side. */
  radius?: number;
  /** Default "nearest". */
  filter?: Filter;
  /** What fills pixels whose source lies outside the picture. Default "keep": their own colour. */
  outside?: "keep" | "transparent" | "black" | `#${string}`;
}

/**
 * The fisheye of `image`, a new picture of the same size. Throws TypeError or RangeError
 * (with the reason) before any work when the picture or an option is not acceptable.
 */
export function fisheye(image: ImageDataLike, options?: FisheyeOptions): FisheyeImage;

/** "simd" where the engine runs WebAssembly SIMD, else "plain": the module `fisheye` uses. */
export const variant: "simd" | "plain";

/** A `fisheye` function on its own instance of the named module (both give the same bytes). */
export function loadFisheye(which?: "simd" | "plain"): Promise<typeof fisheye>;
