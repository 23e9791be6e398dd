#pragma once
// What Tarvelo runs in each of the page's documents, in a world of its own (the
// page's scripts are off, and never see it). Each runs in one frame's document and
// in the open shadow roots inside it; other frames get their own run. Where page
// scripts run and are held (PageHold), this world keeps its frame callbacks and
// promises, but no timer of its fires: none of these uses one.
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
// whether text can be drawn (with no font found, a line of text has no width), and
// whether it is made for scripts, as it shows with them off: its <noscript> content
// drawn (not a tracking pixel, nor what the head holds), or a body with nothing to see
// beside scripts that would have filled it. The body is read up to its first text.
constexpr const char* kPageFactsScript = R"js((() => {
  const shown = document.images[0];
  const image = document.contentType.startsWith('image/') && shown && shown.naturalWidth
      ? [shown.naturalWidth, shown.naturalHeight] : [];
  const text = new OffscreenCanvas(1, 1).getContext('2d').measureText('Tarvelo').width > 0;
  const drawn = n => {
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    return r.width > 2 && r.height > 2 && r.width * r.height > 100;
  };
  const noscript = [...document.querySelectorAll('noscript')].some(n => n.checkVisibility() && drawn(n));
  const scripts = [...document.scripts].some(s => !s.type.trim() || /module|javascript|ecmascript/i.test(s.type));
  const seen = /^(img|svg|canvas|video|iframe|frame|object|embed|input|textarea|select|button)$/;
  const empty = body => {
    const walk = document.createTreeWalker(body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      if (n.nodeType === Node.TEXT_NODE ? n.data.trim() && n.parentElement.checkVisibility()
                                        : n.shadowRoot || (seen.test(n.localName) && n.checkVisibility()))
        return false;
    }
    return true;
  };
  const scripted = noscript || (scripts && !!document.body && empty(document.body));
  return {image, text, scripted};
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

// The two below run in the top document only, for the strips of frames that
// Chromium draws only near its viewport (FrameStrips).

// The rows [top, bottom) of the page where a frame's element can show;
// null where none can (hidden, clipped away, beside the page), or where it lies
// is not known (below a frame of another origin).
constexpr const char* kShownScript = R"js((e, H) => {
  let n = e, w = e.ownerDocument.defaultView;
  const r = e.getBoundingClientRect();
  let area = [r.left, r.top, r.right, r.bottom];
  const cut = b => {
    area = [Math.max(area[0], b[0]), Math.max(area[1], b[1]), Math.min(area[2], b[2]), Math.min(area[3], b[3])];
  };
  for (;;) {
    if (!n.checkVisibility({visibilityProperty: true})) return null;
    const doc = n.ownerDocument;
    // The root's and the body's overflow is the viewport's, which scrolls.
    for (let a = n.parentElement; a && a !== doc.body && a !== doc.documentElement; a = a.parentElement) {
      const s = w.getComputedStyle(a), b = a.getBoundingClientRect();
      if (s.overflowX !== 'visible') cut([b.left, -Infinity, b.right, Infinity]);
      if (s.overflowY !== 'visible') cut([-Infinity, b.top, Infinity, b.bottom]);
    }
    if (w === w.top) break;
    const f = w.frameElement;
    if (!f) return null;
    const fr = f.getBoundingClientRect(), s = w.parent.getComputedStyle(f);
    const x = fr.left + f.clientLeft + parseFloat(s.paddingLeft), y = fr.top + f.clientTop + parseFloat(s.paddingTop);
    area = [area[0] + x, area[1] + y, area[2] + x, area[3] + y];
    cut([x, y, x + f.clientWidth, y + f.clientHeight]);
    n = f;
    w = w.parent;
  }
  cut([0, -w.scrollY, w.innerWidth, H - w.scrollY]);
  if (area[0] >= area[2] || area[1] >= area[3]) return null;
  return [Math.max(0, Math.floor(area[1] + w.scrollY)), Math.min(H, Math.ceil(area[3] + w.scrollY))];
})js";

// The frames whose document the page cannot read (another origin: a renderer
// process of its own, or one Chromium throttles) and the page's fixed and sticky
// content, as an object kept for the capture; null when every such frame lies in
// the layout viewport.
constexpr const char* kFramesScript = R"js((L, H, shown) => {
  try {
    const sx = scrollX, sy = scrollY, frames = [];
    const walk = doc => {
      for (const f of doc.querySelectorAll('iframe, frame, object, embed, fencedframe')) {
        let inner = null;
        try { inner = f.contentDocument; } catch (e) {}
        if (inner && inner.documentElement) {
          walk(inner);
        } else {
          const rows = shown(f, H);
          if (rows) frames.push(rows);
        }
      }
    };
    walk(document);
    if (!frames.some(([t, b]) => t < sy || b > sy + L)) return null;
    // What is drawn where the viewport is, not where it lies on the page.
    const moving = p => p === 'fixed' || p === 'sticky', anchored = [];
    let pseudo = false;
    for (const e of document.querySelectorAll('*')) {
      if (moving(getComputedStyle(e).position)) anchored.push(e);
      else pseudo = pseudo || moving(getComputedStyle(e, '::before').position) ||
                    moving(getComputedStyle(e, '::after').position);
    }
    const extent = () => anchored.map(e => {
      let t = Infinity, b = -Infinity;
      for (const n of [e, ...e.querySelectorAll('*')]) {
        const r = n.getBoundingClientRect();
        if (r.width > 0 || r.height > 0) { t = Math.min(t, r.top); b = Math.max(b, r.bottom); }
      }
      return t < b ? [Math.floor(t + scrollY), Math.ceil(b + scrollY)] : [0, 0];
    });
    const home = extent(), root = document.scrollingElement || document.documentElement;
    return {
      data: {sy: Math.round(sy), maxY: Math.round(Math.max(sy, root.scrollHeight - root.clientHeight)), frames},
      // Scrolls to y; the rows that such content left or came to, and where the page is.
      at(y) {
        scrollTo({left: sx, top: y, behavior: 'instant'});
        // A fixed or sticky pseudo-element has no box to measure: the whole view moves.
        const moved = pseudo ? [sy, scrollY].map(t => [Math.floor(t), Math.ceil(t + innerHeight)]) : [];
        extent().forEach((r, i) => {
          if (r[0] !== home[i][0] || r[1] !== home[i][1]) moved.push(home[i], r);
        });
        return {y: Math.round(scrollY), moved};
      },
      back() { scrollTo({left: sx, top: sy, behavior: 'instant'}); },
    };
  } catch (e) {
    return null;
  }
})js";

}  // namespace tarvelo::browser
