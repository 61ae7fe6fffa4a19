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

/** The tool's options, with the same meanings and the same bytes. */
export interface FisheyeOptions {
  /**
   * Lens coefficients A, B, C[, D]: a pixel at distance r from the centre takes the colour
   * at r * (A*p^3 + B*p^2 + C*p + D) on the same ray, p = r / radius. With three, D is
   * 1 - A - B - C. Each must be a finite single-precision number. Default 0, 1, -2, 1.
   */
  barrel?: readonly [number, number, number] | readonly [number, number, number, number];
  /** The centre in pixels from the left and top edges. Default: the middle of the picture. */
  center?: readonly [number, number];
  /** The radius in pixels, above 0. Default: half the smaller side. */
  radius?: number;
  /** How the colour at the computed point is sampled; interpolation weighs colours by alpha. Default "nearest". */
  filter?: Filter;
  /**
   * What fills pixels whose source lies outside the picture: "keep" (the default: their
   * own colour), a colour ("black", "#rrggbb", opaque), or "transparent" (all zero).
   */
  outside?: "keep" | "transparent" | "black" | `#${string}`;
}

/**
 * The fisheye of `image`, a new picture of the same size. Throws before any work when the
 * picture or an option is not acceptable: TypeError for a wrong type, RangeError for a
 * value the tool refuses, with the tool's reason ("quindra-fisheye: filter: expected
 * nearest, bilinear or bicubic, not 'cubic'").
 */
export function fisheye(image: ImageDataLike, options?: FisheyeOptions): FisheyeImage;

/** "simd" where the engine runs WebAssembly SIMD, else "plain": the module `fisheye` uses. */
export const variant: "simd" | "plain";

/** A `fisheye` function on its own instance of the named module (both give the same bytes). */
export function loadFisheye(which?: "simd" | "plain"): Promise<typeof fisheye>;
