import type { Gif, PixelOptions } from '../index';

/** The logical screen after one frame is drawn, as `compose` returns it. */
export interface ComposedFrame {
  /** The frame's position in `gif.frames` (a control extension without an image makes no screen). */
  index: number;
  /** Red, green, blue, alpha of every screen pixel, rows top to bottom; transparent is 0, 0, 0, 0. */
  data: Buffer;
  /** The logical screen's size. */
  width: number;
  height: number;
  /** The frame's stored delay, in hundredths of a second. */
  delayTime: number;
  /** The stored delay in milliseconds (`delayTime * 10`); see `playbackDelay` for what browsers use. */
  delay: number;
}

/** What `compose` reads of a `Gif`. */
export type Composable = Pick<Gif, 'lsd' | 'frames'>;

/**
 * Every frame that holds an image drawn over what the previous ones left on the logical screen,
 * the way browsers play the animation: the screen starts transparent, frames are clipped to it,
 * transparent pixels leave what is below, pixels without a colour (no table, or an index past its
 * end) are opaque black, disposal 2 clears the frame's rectangle to transparent after it is shown,
 * disposal 3 restores what was there before it; 0, 1 and 4 to 7 leave the frame in place. Throws
 * a `GenericFailure` Error, before drawing anything, when the screens together pass 4 GiB, and
 * given options when they pass `maxPixels` ("Screens of this file hold N pixels, more than the
 * limit of L"; a single screen over it: "Logical screen of W × H pixels exceeds …").
 */
export declare function compose(gif: Composable, options?: PixelOptions): ComposedFrame[];

/**
 * `compose` one frame at a time: each frame is decoded when its screen is asked for, and only the
 * screen being drawn is held besides the one yielded. Given options, refused when one screen
 * passes `maxPixels`.
 */
export declare function composeEach(gif: Composable, options?: PixelOptions): Generator<ComposedFrame, void, undefined>;

/** The delay in milliseconds that browsers use for a `delayTime`: 0 and 1 play as 100 ms. */
export declare function playbackDelay(delayTime: number): number;
