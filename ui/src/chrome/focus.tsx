// Keeping the keyboard focus where the user works, and telling assistive technology what changed.
//
// Many actions replace the control that was pressed (Install gives way to the progress and its
// Cancel, Cancel to Install again, a confirmed removal to the removing line). The browser then
// drops the focus on the page body, and the next Tab starts from the top of the window. A part
// that replaces its own controls keeps the focus with `useFocusHandOff`.
import { type ReactNode, type RefObject, useEffect, useRef } from "react";

// Answers the element that should take the focus now, or null to wait for a later render (the
// replacement is not drawn yet, for instance while a pressed button says "Working").
export type FocusPick = (container: HTMLElement) => HTMLElement | null;

function unusable(el: HTMLElement): boolean {
  return !el.isConnected || el.matches(":disabled") || el.closest("[inert]") !== null;
}

// When the element that held the focus inside `container` has gone or has been disabled, and the
// focus is on nothing else, hands it to what `pick` answers. Checked after every render of the
// calling component, so it must be called by the component whose state replaces the controls. A
// user who moved the focus elsewhere (outside the container) is left alone.
export function useFocusHandOff(container: RefObject<HTMLElement | null>, pick: FocusPick) {
  const held = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const box = container.current;
    if (!box) return;
    const onIn = (e: FocusEvent) => {
      held.current = e.target instanceof HTMLElement ? e.target : null;
    };
    // Focus that leaves for another element outside is the user's choice; focus that leaves for
    // nowhere (the element went away, or the window lost focus) is still ours.
    const onOut = (e: FocusEvent) => {
      const next = e.relatedTarget;
      if (next instanceof Node && !box.contains(next)) held.current = null;
    };
    box.addEventListener("focusin", onIn);
    box.addEventListener("focusout", onOut);
    return () => {
      box.removeEventListener("focusin", onIn);
      box.removeEventListener("focusout", onOut);
    };
  }, [container]);

  useEffect(() => {
    const box = container.current;
    const was = held.current;
    if (!box || !was || !unusable(was)) return;
    const active = document.activeElement;
    if (active && active !== document.body && active !== was) return;
    const next = pick(box);
    if (next && next !== was) {
      held.current = next;
      next.focus();
    }
  });
}

// The first element matching `selector` inside `box` that can take the focus.
export function firstUsable(box: HTMLElement, selector: string): HTMLElement | null {
  for (const el of box.querySelectorAll<HTMLElement>(selector)) {
    if (!unusable(el)) return el;
  }
  return null;
}

// Gives the focus to the main view (the scroll container of the views), which takes it only for
// this once: a press on the page later does not focus it.
export function focusMainView() {
  const main = document.querySelector<HTMLElement>("main.view");
  if (!main) return;
  main.tabIndex = -1;
  main.addEventListener("blur", () => main.removeAttribute("tabindex"), { once: true });
  main.focus({ preventScroll: true });
}

// A polite live region around parts that come and go (a progress, a question, a sentence): screen
// readers read what is added or changed inside it once the user is idle. It stays in the page
// while its content changes, which is what makes the change heard, and it draws no box of its own,
// so the layout is that of its content.
export function LiveRegion({ children }: { children?: ReactNode }) {
  return (
    <div className="live" aria-live="polite">
      {children}
    </div>
  );
}
