import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { AppInfo, UpdateState } from "../api/types.ts";
import { setShopOrigin } from "../lib/format.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { updateState } from "../test/records.ts";
import { downloadPercent, ShopSideCard, sideShopHost, ThisManagerCard, updateLine } from "./ManagerCards.tsx";

afterEach(() => {
  cleanup();
  setShopOrigin("https://velmora.shop");
  delete window.__VELMORA__;
});

const settle = () => act(async () => {});
const NOW = 1_800_000_000_000;
const MiB = 1024 * 1024;

const upd = (over: Partial<UpdateState> = {}) => updateState({ version: "0.2.42", ...over });

const info = (over: Partial<AppInfo> = {}): AppInfo => ({
  platform: "linux",
  version: "0.2.41",
  shop_url: "https://shop.test",
  data_dir: "/data",
  log_file: "/data/logs/manager.log",
  pc_name: "pc",
  first_run: false,
  ...over,
});

describe("update status line", () => {
  it.each<[string, UpdateState | null, string]>([
    ["no state", null, "The Manager checks when it opens and installs what it finds."],
    ["idle", upd(), "The Manager checks when it opens and installs what it finds."],
    ["checking", upd({ status: "checking" }), "Checking for an update"],
    ["up to date, checked", upd({ status: "up-to-date", checked_at: NOW / 1000 - 600 }), "The newest build. Checked 10 minutes ago. The Manager checks when it opens and every few hours while it stays open."],
    ["up to date, never checked", upd({ status: "up-to-date" }), "The newest build. The Manager checks when it opens and every few hours while it stays open."],
    ["available", upd({ status: "available" }), "Version 0.2.42 is ready. It installs when the Manager next opens, or now: the Manager closes, updates and reopens."],
    ["downloading with a total", upd({ status: "downloading", received: 3 * MiB, total: 12 * MiB }), "Downloading version 0.2.42, 3.0 MB of 12.0 MB"],
    ["downloading, total 0", upd({ status: "downloading", received: 5, total: 0 }), "Downloading version 0.2.42"],
    ["installing", upd({ status: "installing" }), "Installing version 0.2.42"],
    ["error", upd({ status: "error", message: "signature did not verify" }), "Signature did not verify"],
    ["error without text", upd({ status: "error", message: "" }), "The update check failed."],
  ])("%s", (_name, u, line) => {
    expect(updateLine(u, NOW)).toBe(line);
  });

  it.each<[number, number | null, number | null]>([
    [6, 12, 50],
    [20, 12, 100],
    [5, 0, null],
    [5, null, null],
  ])("a download of %d of %s fills %s percent", (received, total, percent) => {
    expect(downloadPercent(upd({ status: "downloading", received, total }))).toBe(percent);
  });
});

describe("this manager card", () => {
  it("installs a ready update, and shows a refusal as its problem", async () => {
    const answer = deferred<null>();
    const fake = installFakeChannel({ update_install: () => answer.promise });
    render(<ThisManagerCard info={info()} update={upd({ status: "available", notes: "Faster installs." })} />);
    expect(screen.getByText("0.2.41").className).toContain("side-figure");
    expect(screen.getByText("Faster installs.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Install and restart" }));
    expect(fake.count("update_install")).toBe(1);
    expect(screen.getByRole("button", { name: "Install and restart" }).hasAttribute("disabled")).toBe(true);
    await act(async () => answer.reject({ kind: "busy", message: "another update operation is running" }));
    expect(document.querySelector(".problem")?.textContent).toBe("Another update operation is running");
    expect(screen.getByRole("button", { name: "Install and restart" }).hasAttribute("disabled")).toBe(false);
  });

  it.each<[UpdateState["status"], boolean, boolean]>([
    ["idle", false, false],
    ["up-to-date", false, false],
    ["error", false, false],
    ["checking", true, true],
    ["downloading", true, false],
    ["installing", true, true],
  ])("while %s, Check for updates is disabled: %s (pulsing: %s)", (status, disabled, pulsing) => {
    installFakeChannel({});
    render(<ThisManagerCard info={null} update={upd({ status })} />);
    expect(screen.getByRole("button", { name: "Check for updates" }).hasAttribute("disabled")).toBe(disabled);
    expect(screen.getByRole("status").className.includes("pulse")).toBe(pulsing);
  });

  it("checks for updates and draws the download bar", async () => {
    const fake = installFakeChannel({ update_check: () => null });
    const { rerender } = render(<ThisManagerCard info={info()} update={null} />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(fake.count("update_check")).toBe(1);
    expect(document.querySelector(".problem")).toBeNull();

    rerender(<ThisManagerCard info={info()} update={upd({ status: "downloading", received: 30, total: 20 })} />);
    expect((document.querySelector(".progress .bar-fill") as HTMLElement).style.width).toBe("100%");
    rerender(<ThisManagerCard info={info()} update={upd({ status: "downloading", received: 30, total: null })} />);
    expect(document.querySelector(".progress .bar")?.className).toBe("bar indeterminate");
    expect(document.querySelector(".progress .bar-fill")).toBeNull();
  });
});

describe("shop side card", () => {
  it.each<[string, AppInfo | null, string]>([
    ["the build's shop", info({ shop_url: "https://shop.test:8443" }), "shop.test:8443"],
    ["no information yet", null, "velmora.shop"],
    ["an address that does not parse", info({ shop_url: "not a url" }), "velmora.shop"],
  ])("names %s", (_name, i, host) => {
    expect(sideShopHost(i)).toBe(host);
  });

  it("opens each shop page in the browser", () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    render(<ShopSideCard info={info()} />);
    for (const label of ["Open shop.test", "Your library on the shop", "Terms", "Privacy", "About Velmora"]) {
      fireEvent.click(screen.getByRole("button", { name: label }));
    }
    expect(fake.calls.map((c) => c.args.path)).toEqual(["/", "/account/library", "/legal/terms", "/legal/privacy", "/about"]);
  });
});
