import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SearchHit, UpdateState } from "../api/types.ts";
import { curtainText } from "../shell/UpdateCurtain.tsx";
import { installFakeChannel } from "../test/fakeChannel.ts";
import { Avatar } from "./Avatar.tsx";
import { installDragRegions } from "./dragRegion.ts";
import { Masthead } from "./Masthead.tsx";
import { errorNoteParts } from "./Note.tsx";
import { Rail } from "./Rail.tsx";
import { RING_CIRCUMFERENCE, Ring } from "./Ring.tsx";
import { SearchBox } from "./SearchBox.tsx";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELMORA__;
});

describe("error notes", () => {
  it.each([
    [{ kind: "not-live", message: "the catalog is not live" }, "warn", "Not live yet",
      "The catalog is not live. This part of the Manager fills in when the shop's desktop endpoints go live."],
    [{ kind: "network", message: "could not reach the shop" }, "warn", "Offline", "Could not reach the shop."],
    [{ kind: "shop", message: "the shop answered 500" }, "bad", "Something went wrong", "The shop answered 500"],
    [new Error("boom"), "bad", "Something went wrong", "Boom"],
    ["invalid args `slug` for command `listing`", "bad", "Something went wrong",
      "Invalid args `slug` for command `listing`"],
  ])("%j is a %s note %j", (error, kind, title, text) => {
    expect(errorNoteParts(error)).toEqual({ kind, title, text });
  });
});

describe("ring", () => {
  it("shows a known share of the arc and announces it", () => {
    render(<Ring tone="progress" pct={40} />);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("40");
    const arc = bar.querySelector(".ring-arc");
    expect(Number(arc?.getAttribute("stroke-dashoffset"))).toBeCloseTo(RING_CIRCUMFERENCE * 0.6, 5);
  });

  it("spins with 72 % of the arc hidden when the share is unknown; status rings are decorative", () => {
    const { container, rerender } = render(<Ring tone="progress" />);
    const ring = container.querySelector("svg");
    expect(ring?.classList.contains("is-spinning")).toBe(true);
    expect(ring?.hasAttribute("aria-valuenow")).toBe(false);
    expect(Number(ring?.querySelector(".ring-arc")?.getAttribute("stroke-dashoffset"))).toBeCloseTo(
      RING_CIRCUMFERENCE * 0.72,
      5,
    );
    rerender(<Ring tone="ok" pct={100} glyph="check" />);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(container.querySelector("svg")?.getAttribute("aria-hidden")).toBe("true");
    expect(container.querySelector(".ring-glyph")?.getAttribute("d")).toBe("M11.5 18.5l4.2 4.2 8.8-9.2");
  });
});

describe("avatar", () => {
  it("falls back to the initial for a failed picture and tries a new one afresh", () => {
    const { container, rerender } = render(<Avatar src="https://a.test/1.png" initial="A" />);
    fireEvent.error(container.querySelector("img") as HTMLImageElement);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("A");
    rerender(<Avatar src="https://a.test/1.png" initial="A" />);
    expect(container.querySelector("img")).toBeNull();
    rerender(<Avatar src="https://a.test/2.png" initial="A" />);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://a.test/2.png");
  });
});

describe("masthead and rail", () => {
  const noop = () => {};

  it("shows the account's name and initial, the e-mail without a name, or Sign in", () => {
    const { rerender } = render(
      <Masthead session={{ signed_in: true, email: "ada@x.test", name: "Ada" }} bare={false} onNavigate={noop} onPick={noop} />,
    );
    const who = screen.getByRole("button", { name: "Ada" });
    expect(who.getAttribute("title")).toBe("ada@x.test");
    expect(who.querySelector(".avatar-initial")?.textContent).toBe("A");
    rerender(<Masthead session={{ signed_in: true, email: "bob@x.test" }} bare={false} onNavigate={noop} onPick={noop} />);
    expect(screen.getByRole("button", { name: "bob@x.test" }).querySelector(".avatar-initial")?.textContent).toBe("B");
    rerender(<Masthead session={{ signed_in: false }} bare={false} onNavigate={noop} onPick={noop} />);
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
    rerender(<Masthead session={{ signed_in: false }} bare onNavigate={noop} onPick={noop} />);
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Minimize",
      "Maximize",
      "Close",
    ]);
  });

  it("shows the account's picture only from the shop or the avatar service, else the initial", () => {
    const picture = (avatar: string) => {
      render(
        <Masthead session={{ signed_in: true, email: "ada@x.test", name: "Ada", avatar }} bare={false} onNavigate={noop} onPick={noop} />,
      );
      const who = screen.getByRole("button", { name: "Ada" });
      const src = who.querySelector("img")?.getAttribute("src") ?? who.querySelector(".avatar-initial")?.textContent;
      cleanup();
      return src;
    };
    expect(picture("https://www.gravatar.com/avatar/abc?s=56")).toBe("https://www.gravatar.com/avatar/abc?s=56");
    expect(picture("https://velmora.shop/me.png")).toBe("https://velmora.shop/me.png");
    expect(picture("https://www.gravatar.com/other/abc")).toBe("A");
    expect(picture("https://tracker.test/pixel.png")).toBe("A");
    expect(picture("data:image/png;base64,AAAA")).toBe("A");
  });

  it("shows counts only when known and the version once info arrives", () => {
    const { rerender } = render(<Rail view="library" info={null} counts={{ store: 0 }} onNavigate={noop} />);
    expect(screen.getByRole("button", { name: /^Store ?, ?0$/ })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Library" }).getAttribute("aria-current")).toBe("page");
    expect(screen.queryByText(/^Version/)).toBeNull();
    rerender(<Rail view="library" info={{ version: "0.2.41" } as never} counts={{}} onNavigate={noop} />);
    expect(screen.getByText("Version 0.2.41")).toBeTruthy();
  });

  it("moves the window from a press on a drag region only, and maximises on a double press", () => {
    const fake = installFakeChannel({ __window: () => null });
    const remove = installDragRegions();
    render(<Masthead session={null} bare={false} onNavigate={noop} onPick={noop} />);
    const masthead = document.querySelector(".masthead") as HTMLElement;
    fireEvent.mouseDown(masthead, { button: 0, detail: 1 });
    fireEvent.mouseDown(masthead, { button: 0, detail: 2 });
    fireEvent.mouseDown(masthead, { button: 2, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("searchbox"), { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Sign in" }), { button: 0, detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    remove();
    expect(fake.calls.map((c) => c.args.action)).toEqual(["start_dragging", "toggle_maximize", "close"]);
  });
});

describe("search box", () => {
  const hits = (n: number): SearchHit[] =>
    Array.from({ length: n }, (_, i) => ({ slug: `p${i}`, title: `Product ${i}`, vendor: "V", kind: "aircraft" }));

  beforeEach(() => vi.useFakeTimers());

  async function type(text: string) {
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: text } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
  const wait = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it("asks once, 180 ms after the last change of at least two characters", async () => {
    const fake = installFakeChannel({ search: () => hits(1) });
    render(<SearchBox onPick={() => {}} />);
    await type("a");
    await type("  b ");
    await wait(500);
    expect(fake.count("search")).toBe(0);
    await type("ab");
    await wait(100);
    await type("abc");
    await wait(179);
    expect(fake.count("search")).toBe(0);
    await wait(1);
    expect(fake.calls).toEqual([{ cmd: "search", args: { q: "abc" } }]);
  });

  it("drops an answer to an older search", async () => {
    const answers: ((v: SearchHit[]) => void)[] = [];
    installFakeChannel({ search: () => new Promise<SearchHit[]>((res) => answers.push(res)) });
    render(<SearchBox onPick={() => {}} />);
    await type("ab");
    await wait(180);
    await type("abc");
    await wait(180);
    await act(async () => answers[1]?.(hits(1)));
    await act(async () => answers[0]?.(hits(3)));
    expect(screen.getAllByRole("option")).toHaveLength(1);
  });

  it("moves through the results with the keys, picks with Enter and clears the text", async () => {
    installFakeChannel({ search: () => hits(5) });
    const onPick = vi.fn();
    render(<SearchBox onPick={onPick} />);
    await type("pr");
    await wait(180);
    const input = screen.getByRole("searchbox");
    for (let i = 0; i < 6; i++) fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(screen.getByRole("option", { selected: true }).textContent).toContain("Product 4");
    for (let i = 0; i < 9; i++) fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(screen.getByRole("option", { selected: true }).textContent).toContain("Product 0");
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.focus(input);
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onPick).toHaveBeenCalledWith("p1");
    expect((input as HTMLInputElement).value).toBe("");
  });

  it("lets a click on a result land after the field lost focus", async () => {
    installFakeChannel({ search: () => hits(2) });
    const onPick = vi.fn();
    render(<SearchBox onPick={onPick} />);
    await type("pr");
    await wait(180);
    fireEvent.blur(screen.getByRole("searchbox"));
    await wait(100);
    fireEvent.click(screen.getByRole("option", { name: /Product 1/ }));
    expect(onPick).toHaveBeenCalledWith("p1");
  });
});

describe("update curtain text", () => {
  const s = (over: Partial<UpdateState>): UpdateState => ({
    status: "idle", current: "0.2.41", version: "0.3.0", notes: null, received: 0, total: null,
    message: null, checked_at: null, holding: true, seq: 1, ...over,
  });
  it.each([
    [null, "Checking for updates", "Making sure this is the newest version before anything starts.", null],
    [s({ status: "checking" }), "Checking for updates", "Making sure this is the newest version before anything starts.", null],
    [s({ status: "installing", received: 10, total: 10 }), "Installing version 0.3.0",
      "The Manager closes, installs the update and reopens by itself.", null],
    [s({ status: "downloading", received: 1_572_864, total: 3_145_728 }), "Downloading version 0.3.0",
      "Downloading, 1.5 MB of 3.0 MB.", 50],
    [s({ status: "downloading", received: 4096, total: 1024 }), "Downloading version 0.3.0",
      "Downloading, 4 KB of 1 KB.", 100],
    [s({ status: "downloading", received: 4096, total: null }), "Downloading version 0.3.0",
      "Downloading the update.", null],
  ])("%j", (state, heading, text, fill) => {
    expect(curtainText(state)).toEqual({ heading, text, fill });
  });
});
