// The length of every animation frame from now until `stop`: how the frame benchmarks see what a
// streamed reply costs the page.
export function watchFrames(): { frames: number[]; stop: () => void } {
  const frames: number[] = [];
  let last = performance.now();
  let watching = true;
  const watch = (now: number) => {
    frames.push(now - last);
    last = now;
    if (watching) requestAnimationFrame(watch);
  };
  requestAnimationFrame((now) => {
    last = now;
    requestAnimationFrame(watch);
  });
  return { frames, stop: () => void (watching = false) };
}
