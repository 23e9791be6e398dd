#pragma once
// What Tarvelo runs in each of the page's documents, in a world of its own (the
// page's scripts are off, and never see it). Each runs in one frame's document and
// in the open shadow roots inside it; other frames get their own run.
namespace tarvelo::browser {

// Readies the held document for its picture and returns a promise that settles
// once its images are decoded. (An animation that the readying starts, on the held
// clock, starts at once at its start.) Its media stand
// still from here with the rest of the page: they keep playing, so their controls
// look as they did, but their time does not go on; kRestartMediaScript lets them go.
//
// Sections with content-visibility: auto are laid out as empty placeholders until
// they near the viewport, and images that decode asynchronously stay blank until
// they are decoded for the screen; a reader scrolling through the page sees both.
// hidden and until-found sections stay hidden, as they do for that reader. The
// sections are found by reading styles in one sweep and then made visible all at
// once, a pass for each level of sections inside sections: a write between two
// reads would lay the page out again for every section. Nothing inside a hidden,
// skipped or undisplayed subtree is read, which is what makes a read cost.
//
// No animation is waited for by name (document.getAnimations() alone takes a
// second on a page of 10,000): the frames are. One whose timeline is inactive never
// starts and holds nothing up. No wait for images lasts more than a second's frames.
constexpr const char* kPrepareScript = R"js((() => {
  // An image's own address shows it shrunk to the window: the picture is of the
  // image at its own size (the browser sizes it again on every resize, by attribute).
  const shown = document.images[0];
  if (document.contentType.startsWith('image/') && shown && shown.naturalWidth) {
    const style = document.createElement('style');
    style.textContent = `img { width: ${shown.naturalWidth}px !important; height: ${shown.naturalHeight}px !important;` +
        ` margin: 0 !important }`;
    document.head.append(style);
  }
  const images = [], media = [];
  let found = [];
  const scan = top => {
    const stack = [top];
    while (stack.length) {
      const node = stack.pop();
      if (node.shadowRoot) stack.push(node.shadowRoot);
      for (let e = node.firstElementChild; e; e = e.nextElementSibling) {
        const style = getComputedStyle(e);
        if (style.display === 'none' || style.contentVisibility === 'hidden') continue;
        if (style.contentVisibility === 'auto') { found.push(e); continue; }
        if (e.localName === 'img') images.push(e);
        else if (e.localName === 'video' || e.localName === 'audio') media.push(e);
        stack.push(e);
      }
    }
  };
  scan(document);
  while (found.length) {
    const level = found;
    found = [];
    for (const e of level) e.style.setProperty('content-visibility', 'visible', 'important');
    for (const e of level) {
      if (e.localName === 'img') images.push(e);
      scan(e);
    }
  }
  globalThis.tarveloHeld = media.map(m => [m, m.playbackRate]);
  for (const m of media) m.playbackRate = 0;
  const waits = images.filter(i => i.complete && i.naturalWidth).map(i => i.decode().catch(() => 0));
  const frames = n => new Promise(done => {
    const tick = () => (--n > 0 ? requestAnimationFrame(tick) : done());
    requestAnimationFrame(tick);
  });
  // Text revealed here may need a web font no text needed before: its load begins
  // with the layout, and the page is measured once it is in, not with the fallback's
  // lines.
  void document.documentElement.offsetHeight;
  return Promise.all([Promise.race([Promise.all(waits), frames(60)]), document.fonts.ready])
      .then(() => waits.length);
})())js";

// What the page is: an image's own address (the image's size, which is the page's),
// and whether text can be drawn (with no font found, a line of text has no width).
constexpr const char* kPageFactsScript = R"js((() => {
  const shown = document.images[0];
  const image = document.contentType.startsWith('image/') && shown && shown.naturalWidth
      ? [shown.naturalWidth, shown.naturalHeight] : [];
  const text = new OffscreenCanvas(1, 1).getContext('2d').measureText('Tarvelo').width > 0;
  return {image, text};
})())js";

// Settles once the document has drawn two frames. An animation that has only just
// been made starts with the next frame; held before, it would stand before its own
// start, as if it had none.
constexpr const char* kTwoFramesScript =
    "new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(0))))";

// As kTwoFramesScript, but a document wholly out of sight settles at once: a frame
// of another site there draws no frame (its renderer throttles it), and what it
// holds up would only be waited out. Its first intersection is told without one.
constexpr const char* kTwoFramesOrUnseenScript = R"js(new Promise(done => {
  requestAnimationFrame(() => requestAnimationFrame(() => done(0)));
  const seen = new IntersectionObserver(([e]) => { seen.disconnect(); if (!e.isIntersecting) done(1); });
  seen.observe(document.documentElement);
}))js";

// A frame of another site runs in a renderer of its own, whose clock Tarvelo does
// not stop: there its running animations are paused one by one at the moment they
// have reached, and played again afterwards. (Its clock stopped, such a frame comes
// out white once the page has been scrolled to draw it.) Animations that start
// later, in sections the readying reveals or in a document the frame loads after
// the hold, are paused as they start.
constexpr const char* kPauseAnimationsScript = R"js((() => {
  const paused = globalThis.tarveloPaused = globalThis.tarveloPaused || [];
  const pause = a => {
    if (a.playState !== 'running') return;
    a.pause();
    paused.push(a);
  };
  for (const a of document.getAnimations()) pause(a);
  if (!globalThis.tarveloLater) {
    globalThis.tarveloLater = e => e.target.getAnimations({subtree: true}).forEach(pause);
    for (const type of ['animationstart', 'transitionrun'])
      document.addEventListener(type, globalThis.tarveloLater, true);
  }
  return paused.length;
})())js";

constexpr const char* kPlayAnimationsScript = R"js((() => {
  for (const type of ['animationstart', 'transitionrun'])
    document.removeEventListener(type, globalThis.tarveloLater, true);
  globalThis.tarveloLater = undefined;
  for (const a of globalThis.tarveloPaused || []) a.play();
  globalThis.tarveloPaused = [];
})())js";

constexpr const char* kRestartMediaScript = R"js((() => {
  for (const [m, rate] of globalThis.tarveloHeld || []) m.playbackRate = rate;
  globalThis.tarveloHeld = [];
})())js";

}  // namespace tarvelo::browser
