import { describe, expect, it } from "vitest";
import {
  kindLabel,
  parentFolder,
  progressDetail,
  progressLabel,
  progressPercent,
  uninstallSentence,
} from "./text.ts";

const p = (stage: string, received = 0, total: number | null = null, message: string | null = null) => ({
  slug: "s",
  stage,
  received,
  total,
  message,
});

describe("progress text", () => {
  it.each<[string, ReturnType<typeof p>, string | null | undefined, string, string, number | null]>([
    ["bytes of a download", p("downloading", 512 * 1024, 1_572_864), undefined, "Downloading", "512 KB of 1.5 MB", 100 / 3],
    ["a download of unknown size", p("downloading", 5000, null), undefined, "Downloading", "", null],
    ["a download with a total of 0", p("downloading", 5000, 0), undefined, "Downloading", "", null],
    ["more received than expected", p("downloading", 3000, 1000), undefined, "Downloading", "3 KB of 1000 B", 100],
    ["the check", p("verifying", 10, 10), undefined, "Checking the file against what the shop published", "", 100],
    ["unpacking files", p("unpacking", 3, 12), undefined, "Unpacking into the simulator folder", "3 of 12 files", 25],
    ["unpacking before the count", p("unpacking", 0, null), undefined, "Unpacking into the simulator folder", "", null],
    ["a setup program by its file", p("running", 0, null, "setup.exe"), "Kestrel", "Running setup.exe", "", null],
    ["a setup program by the product", p("running"), "Kestrel", "Running the Kestrel setup", "", null],
    ["a setup program", p("running"), undefined, "Running the setup program", "", null],
    ["a removal with a name", p("removing"), "Kestrel", "Removing Kestrel", "", null],
    ["a removal", p("removing"), undefined, "Removing", "", null],
    ["a stage word it does not know", p("done"), undefined, "Done", "", null],
  ])("%s", (_name, progress, name, label, detail, percent) => {
    expect(progressLabel(progress, name)).toBe(label);
    expect(progressDetail(progress)).toBe(detail);
    if (percent === null) expect(progressPercent(progress)).toBeNull();
    else expect(progressPercent(progress)).toBeCloseTo(percent, 10);
  });
});

describe("uninstall sentence", () => {
  it.each([
    [{ kind: "zip", removed: true, opened_windows: false, note: null }, "Ridge was removed from the simulator folder."],
    [{ kind: "installer", removed: true, opened_windows: false, note: null }, "Ridge was removed from this PC."],
    [{ kind: "app", removed: true, opened_windows: false, note: "the folder C:\\X could not be removed completely" },
      "Ridge was removed from this PC. The folder C:\\X could not be removed completely."],
    [{ kind: "zip", removed: false, opened_windows: false, note: null },
      "Ridge was no longer in its folder, so there was nothing to remove; the Manager forgot it."],
    [{ kind: "installer", removed: false, opened_windows: true, note: "ignored" },
      "Ridge has its own uninstaller, which the Manager does not know. Apps and features was opened for it."],
    [{ kind: "installer", removed: false, opened_windows: false, note: "ignored" },
      "Ridge has its own uninstaller; remove it from Apps and features."],
  ] as const)("%j", (outcome, sentence) => {
    expect(uninstallSentence("Ridge", outcome)).toBe(sentence);
  });
});

describe("parent folder and kind labels", () => {
  it.each([
    ["C:\\Games\\App\\app.exe", "C:\\Games\\App"],
    ["/opt/games/app", "/opt/games"],
    ["C:\\Games/mixed\\app.exe", "C:\\Games/mixed"],
    ["app.exe", "app.exe"],
    ["/app", "/app"],
    ["\\app.exe", "\\app.exe"],
  ])("%s", (path, folder) => {
    expect(parentFolder(path)).toBe(folder);
  });

  it("labels known kinds and passes others through", () => {
    expect(kindLabel("scenery")).toBe("Scenery");
    expect(kindLabel("hangar-tool")).toBe("hangar-tool");
  });
});
