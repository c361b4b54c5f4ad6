// The store's opening photograph and its closing block of "reasons to fly": both step through
// their photographs on their own, but only while the user can see them and is not busy with them.
import {
  type CSSProperties,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type ImgHTMLAttributes,
  type PointerEvent,
  type RefObject,
  type TransitionEvent,
} from "react";
import { flushSync } from "react-dom";
import { api } from "../api/index.ts";
import { ArrowIcon } from "../chrome/icons.tsx";
import { photos } from "../design/art.ts";
import { shopHost } from "../lib/format.ts";

const ignore = () => {};

export const CYCLE_MS = 6_500;
const VISIBLE_SHARE = 0.35;
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

export interface HoldHandlers {
  onPointerEnter: (e: PointerEvent<HTMLElement>) => void;
  onPointerLeave: (e: PointerEvent<HTMLElement>) => void;
  onFocus: (e: FocusEvent<HTMLElement>) => void;
  onBlur: (e: FocusEvent<HTMLElement>) => void;
}

export interface AutoCycle<T extends HTMLElement> {
  ref: RefObject<T | null>;
  index: number;
  setIndex: (index: number) => void;
  cycling: boolean;
  hold: HoldHandlers;
}

// Steps an index through `count` every 6.5 s while the element is at least 35 % in view, the
// document is visible, no mouse is over it, the focus is not inside it, it is not paused and the
// user did not ask for reduced motion. A pause keeps the time left; a new index starts a full
// 6.5 s.
export function useAutoCycle<T extends HTMLElement>(count: number, paused = false): AutoCycle<T> {
  const ref = useRef<T | null>(null);
  const [index, setIndexState] = useState(0);
  const [hovering, setHovering] = useState(false);
  const [focusInside, setFocusInside] = useState(false);
  const [visible, setVisible] = useState(false);
  const [documentVisible, setDocumentVisible] = useState(
    () => typeof document === "undefined" || document.visibilityState !== "hidden",
  );
  const [reduced, setReduced] = useState(true);
  const left = useRef(CYCLE_MS);

  useEffect(() => {
    const query = window.matchMedia?.(REDUCED_MOTION);
    setReduced(query?.matches ?? false);
    const onQuery = (e: MediaQueryListEvent) => setReduced(e.matches);
    query?.addEventListener?.("change", onQuery);

    const onVisibility = () => setDocumentVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", onVisibility);

    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver === "function" && ref.current) {
      observer = new IntersectionObserver(
        (entries) => {
          for (const entry of entries) setVisible(entry.intersectionRatio >= VISIBLE_SHARE);
        },
        { threshold: VISIBLE_SHARE },
      );
      observer.observe(ref.current);
    } else {
      // Without an observer there is no way to tell; count the element as seen.
      setVisible(true);
    }
    return () => {
      query?.removeEventListener?.("change", onQuery);
      document.removeEventListener("visibilitychange", onVisibility);
      observer?.disconnect();
    };
  }, [count]);

  const cycling =
    count > 1 && visible && documentVisible && !hovering && !focusInside && !paused && !reduced;

  // A new picture (or a new number of them) gets the full time. Declared before the timer so that
  // the timer's clean-up (which books the time it ran) comes first.
  useEffect(() => {
    left.current = CYCLE_MS;
  }, [index, count]);

  useEffect(() => {
    if (!cycling) return;
    const started = Date.now();
    const timer = setTimeout(() => {
      left.current = CYCLE_MS;
      setIndexState((i) => (i + 1) % count);
    }, left.current);
    return () => {
      clearTimeout(timer);
      left.current = Math.max(0, left.current - (Date.now() - started));
    };
  }, [cycling, index, count]);

  const setIndex = useCallback((i: number) => setIndexState(i), []);

  const hold: HoldHandlers = {
    onPointerEnter: (e) => {
      if (e.pointerType === "mouse") setHovering(true);
    },
    onPointerLeave: () => setHovering(false),
    onFocus: () => setFocusInside(true),
    onBlur: (e) => {
      const next = e.relatedTarget as Node | null;
      if (next === null || !e.currentTarget.contains(next)) setFocusInside(false);
    },
  };

  return { ref, index, setIndex, cycling, hold };
}

// ---- fading pictures -------------------------------------------------------------------------

// How long a picture stays under the lit one (the longest opacity transition of the stacks below),
// and how long after that it leaves the page at the latest when no end of its transition is seen.
const FADE_MS = 1_400;
export const LEAVE_MS = FADE_MS + 1_000;
// How long a picture waits for its decoding ahead before it joins the page all the same.
export const DECODE_WAIT_MS = 4_000;

interface FadingStack {
  // Whether picture i is in the page, and whether it is the lit one.
  shown: (i: number) => boolean;
  lit: number;
  // How picture i paints among the others: the one lit last above every one lit before it, so that
  // a picture still fading out never covers one lit after it; and one that has lost its lit mark
  // keeps the scale it had then (its settling stops with the mark) until it has gone.
  look: (i: number) => CSSProperties;
  // The element of picture i, for the stack to resolve its unlit look before lighting it.
  slideRef: (i: number) => (element: HTMLElement | null) => void;
  // To attach to the element holding the pictures: a picture whose way out has ended leaves the
  // page in that same frame, so that its leaving costs no repaint of its own.
  onTransitionEnd: (e: TransitionEvent<HTMLElement>) => void;
}

// Decodes `src` ahead of its joining the page, once however often it is asked for while that
// decoding runs; settles when the decoding ends, fails or has taken DECODE_WAIT_MS, so that a
// picture whose decoding never ends still shows.
function decodeAhead(pending: Map<string, Promise<void>>, src: string): Promise<void> {
  const running = pending.get(src);
  if (running) return running;
  const image = new Image();
  image.src = src;
  const settled = new Promise<void>((settle) => {
    const timer = setTimeout(settle, DECODE_WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      settle();
    };
    image.decode().then(done, done);
  }).then(() => {
    pending.delete(src);
  });
  pending.set(src, settled);
  return settled;
}

// A stack of pictures of which one is lit at a time and the lit one fades in over the one before.
// Only the lit picture, the ones before it until the lit one covers them and `kept` (when given)
// are in the page: the others are neither decoded nor kept in memory. A picture joins the page
// unlit and is lit once its unlit look has been resolved, so it fades in as if it had been there
// all along. Where the page can decode a picture ahead, it joins once decoded, so that it is
// painted whole from its first frame rather than once more when its decoding ends.
function useFadingStack(index: number, sources: readonly string[], kept?: number): FadingStack {
  const [present, setPresent] = useState<readonly number[]>([index]);
  const [lit, setLit] = useState(index);
  // The pictures in the order they were last lit, the lit one last, and the scale each had when it
  // lost its lit mark.
  const [order, setOrder] = useState<readonly number[]>([index]);
  const [held, setHeld] = useState<ReadonlyMap<number, string>>(new Map());
  const elements = useRef(new Map<number, HTMLElement>());
  const decoding = useRef(new Map<string, Promise<void>>());
  const wanted = useRef(index);

  useLayoutEffect(() => {
    wanted.current = index;
    if (index === lit) return;
    if (!present.includes(index)) {
      const join = () => {
        if (wanted.current === index) setPresent((p) => (p.includes(index) ? p : [...p, index]));
      };
      if (typeof HTMLImageElement.prototype.decode !== "function") return join();
      // A picture that cannot be decoded joins all the same and shows as the page shows it.
      void decodeAhead(decoding.current, sources[index] ?? "").then(join);
      return;
    }
    const element = elements.current.get(index);
    if (element) void getComputedStyle(element).opacity;
    const before = elements.current.get(lit);
    const scale = before ? getComputedStyle(before).transform : "";
    setLit(index);
    setOrder((o) => [...o.filter((j) => j !== index), index]);
    setHeld((h) => new Map(h).set(lit, scale));
  }, [index, lit, present]);
  // Once the one before has gone, only the lit picture stays: when its transition ends, or at the
  // latest a while after it should have.
  useEffect(() => {
    const timer = setTimeout(
      () => setPresent((p) => (p.length === 1 && p[0] === lit ? p : [lit])),
      LEAVE_MS,
    );
    return () => clearTimeout(timer);
  }, [lit]);

  const onTransitionEnd = (e: TransitionEvent<HTMLElement>) => {
    if (e.propertyName !== "opacity") return;
    for (const [i, element] of elements.current) {
      if (element !== e.target || i === lit) continue;
      flushSync(() => setPresent((p) => p.filter((j) => j !== i)));
      return;
    }
  };

  const slideRef = useCallback(
    (i: number) => (element: HTMLElement | null) => {
      if (element) elements.current.set(i, element);
      else elements.current.delete(i);
    },
    [],
  );
  return {
    shown: (i) => i === kept || present.includes(i),
    lit,
    look: (i) => {
      const at = order.indexOf(i);
      return { zIndex: at < 0 ? undefined : at + 1, transform: i === lit ? undefined : held.get(i) };
    },
    slideRef,
    onTransitionEnd,
  };
}

interface StagePicture {
  key: string;
  src: string;
  position: string;
}

// The element holding such a stack: picture `index` lit, `kept` always in the page. Each picture
// is an <img> of class `slideClass` (and "is-lit" while lit) with the attributes `imgProps`
// answers for it.
function FadingStage({
  className,
  pictures,
  index,
  kept,
  slideClass,
  imgProps,
}: {
  className: string;
  pictures: readonly StagePicture[];
  index: number;
  kept?: number;
  slideClass?: string;
  imgProps: (i: number) => ImgHTMLAttributes<HTMLImageElement>;
}) {
  const stack = useFadingStack(index, pictures.map((p) => p.src), kept);
  return (
    <div className={className} onTransitionEnd={stack.onTransitionEnd}>
      {pictures.map((picture, i) =>
        stack.shown(i) ? (
          <img
            key={picture.key}
            ref={stack.slideRef(i)}
            className={[slideClass, i === stack.lit ? "is-lit" : null].filter(Boolean).join(" ") || undefined}
            src={picture.src}
            alt=""
            draggable={false}
            decoding="async"
            {...imgProps(i)}
            style={{ objectPosition: picture.position, ...stack.look(i) }}
          />
        ) : null,
      )}
    </div>
  );
}

// ---- the hero --------------------------------------------------------------------------------

export interface HeroSlide {
  src: string;
  position: string;
  name: string;
}

export const heroSlides: readonly HeroSlide[] = [
  { src: photos.heroCumulus, position: "62% 50%", name: "Above the clouds" },
  { src: photos.heroCockpit, position: "50% 42%", name: "On the flight deck" },
  { src: photos.heroAurora, position: "50% 36%", name: "Under the aurora" },
  { src: photos.heroOvercast, position: "50% 40%", name: "Over the cloud layer" },
  { src: photos.heroRiver, position: "50% 58%", name: "A view from the window" },
];

const heroPictures: readonly StagePicture[] = heroSlides.map((s) => ({ key: s.name, src: s.src, position: s.position }));

function PauseIcon({ paused }: { paused: boolean }) {
  return (
    <svg aria-hidden focusable={false} width="14" height="14" viewBox="0 0 14 14" fill="currentColor">
      {paused ? <path d="M3.5 2l8 5-8 5z" /> : <path d="M3 2h3v10H3zM8 2h3v10H8z" />}
    </svg>
  );
}

export function StoreHero({ onExplore }: { onExplore: () => void }) {
  const [paused, setPaused] = useState(false);
  const cycle = useAutoCycle<HTMLElement>(heroSlides.length, paused);
  const count = heroSlides.length;
  return (
    <section
      ref={cycle.ref}
      className={`hero${cycle.cycling ? " is-cycling" : ""}`}
      aria-labelledby="hero-title"
      {...cycle.hold}
    >
      {/* The first photograph, the one the store opens with, stays in the page throughout. */}
      <FadingStage
        className="hero-stage"
        pictures={heroPictures}
        index={cycle.index}
        kept={0}
        slideClass="hero-slide"
        imgProps={(i) => ({ fetchPriority: i === 0 ? "high" : "low" })}
      />
      <div className="hero-copy">
        <h1 id="hero-title">
          Go beyond
          <br />
          the <em>ordinary.</em>
        </h1>
        <div className="hero-actions">
          <button type="button" className="btn btn-primary btn-cta" onClick={onExplore}>
            Explore the catalog <ArrowIcon />
          </button>
          <button type="button" className="text-link" onClick={() => api.openInBrowser("/").catch(ignore)}>
            Open {shopHost()} <ArrowIcon diagonal />
          </button>
        </div>
      </div>
      <div className="hero-controls" role="group" aria-label="Photographs">
        {heroSlides.map((slide, i) => (
          <button
            key={slide.name}
            type="button"
            className="hero-tab"
            aria-label={`Photograph ${i + 1} of ${count}: ${slide.name}`}
            aria-pressed={i === cycle.index}
            onClick={() => cycle.setIndex(i)}
          >
            {/* The fill starts when its photograph is chosen: started in the frame the photograph
                is lit, the two repaint the whole view at once where the page is painted in
                software. */}
            <span className="hero-track">
              {i === cycle.index && <span key={`fill-${i}`} className="hero-fill" />}
            </span>
          </button>
        ))}
        <button
          type="button"
          className="hero-pause"
          aria-pressed={paused}
          aria-label={paused ? "Play the photographs" : "Pause the photographs"}
          onClick={() => setPaused((p) => !p)}
        >
          <PauseIcon paused={paused} />
        </button>
      </div>
    </section>
  );
}

// ---- the reasons to fly ----------------------------------------------------------------------

export interface ReasonDoor {
  id: string;
  src: string;
  position: string;
  title: string;
  label: string;
}

export const reasonDoors: readonly ReasonDoor[] = [
  {
    id: "destinations",
    src: photos.lenticularWing,
    position: "42% 50%",
    title: "Somewhere you’ve never been.",
    label: "Explore scenery & missions",
  },
  {
    id: "aircraft",
    src: photos.sunsetA350,
    position: "56% 50%",
    title: "Your next great aircraft.",
    label: "Explore aircraft & liveries",
  },
  {
    id: "immersion",
    src: photos.fogLandingLights,
    position: "64% 50%",
    title: "More than a view.",
    label: "Weather, sound & utilities",
  },
];

export function ReasonDoors({
  available,
  onExplore,
}: {
  available: readonly string[];
  onExplore: (id: string) => void;
}) {
  const doors = reasonDoors.filter((d) => available.includes(d.id));
  const cycle = useAutoCycle<HTMLElement>(doors.length);
  const lit = doors.length === 0 ? 0 : cycle.index % doors.length;
  if (doors.length === 0) return null;
  return (
    <section
      ref={cycle.ref}
      className={`fly-reasons${cycle.cycling ? " is-cycling" : ""}`}
      aria-labelledby="fly-reasons-title"
      {...cycle.hold}
    >
      <div className="fly-reasons-art">
        <FadingStage
          className="fly-reasons-stage"
          pictures={doors.map((d) => ({ key: d.id, src: d.src, position: d.position }))}
          index={lit}
          imgProps={() => ({ loading: "lazy" })}
        />
      </div>
      <div className="fly-reasons-copy">
        <h2 id="fly-reasons-title">
          Find your
          <br />
          <em className="grad-text">reason to fly.</em>
        </h2>
        <p>
          A short hop into the unknown. The approach you keep coming back to. There’s a whole world
          beyond your usual route.
        </p>
        <div className="fly-reason-list">
          {doors.map((door, i) => (
            <button
              key={door.id}
              type="button"
              className={`fly-reason${i === lit ? " is-lit" : ""}`}
              onPointerEnter={() => cycle.setIndex(i)}
              onFocus={() => cycle.setIndex(i)}
              onClick={() => onExplore(door.id)}
            >
              <span className="fly-reason-title">{door.title}</span>
              <span className="fly-reason-label">
                {door.label} <ArrowIcon />
              </span>
              {/* Every door keeps the line's track and only the lit one's holds the line, which a
                  change of class starts afresh: a line joining or leaving the page, or a step of
                  it outside a contained box, would repaint the whole view. */}
              <span className="fly-reason-track">
                <span className={i === lit ? "fly-reason-line" : undefined} />
              </span>
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}
