import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { App } from "./App.tsx";

afterEach(() => {
  cleanup();
  delete window.__VELMORA__;
});

describe("placeholder page", () => {
  it("asks the program for app_info and shows its version", async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "app_info") return { platform: "windows", version: "0.2.41" };
      throw new Error(`unexpected command ${cmd}`);
    });
    window.__VELMORA__ = { invoke, listen: () => () => {} };

    render(<App />);

    expect(await screen.findByText("Version 0.2.41")).toBeTruthy();
    expect(invoke).toHaveBeenCalledWith("app_info", {});
  });

  it("shows only the title outside the program", () => {
    render(<App />);

    expect(screen.getByRole("heading", { name: "Velmora Manager" })).toBeTruthy();
    expect(screen.queryByText(/^Version/)).toBeNull();
  });
});
