import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setShopOrigin } from "../lib/format.ts";
import { installFakeChannel } from "../test/fakeChannel.ts";
import { MarkdownView, parseBlocks, safeUrl, scanInline, urlHost, type Block, type Inline } from "./markdown.tsx";

const SHOP = "https://shop.test";

beforeEach(() => setShopOrigin(SHOP));
afterEach(() => {
  cleanup();
  setShopOrigin("https://velmora.shop");
  delete window.__VELMORA__;
});

const text = (t: string): Inline => ({ kind: "text", text: t });

describe("addresses", () => {
  it.each([
    ["https://a.test/x", "https://a.test/x"],
    ["  HTTP://a.test ", "HTTP://a.test"],
    ["mailto:me@a.test", "mailto:me@a.test"],
    ["MailTo:me@a.test", "MailTo:me@a.test"],
    ["/p/x", "/p/x"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html,x", null],
    ["vbscript:x", null],
    ["ftp://a.test", null],
    ["p/x", null],
    ["", null],
  ])("safeUrl(%j) is %j", (input, expected) => {
    expect(safeUrl(input)).toBe(expected);
  });

  it.each([
    ["https://a.test/x?y", "a.test"],
    ["https://a.test:8443/x", "a.test:8443"],
    ["mailto:me@a.test", "me@a.test"],
    ["//a.test/x", "//a.test/x"],
    ["not a url", "not a url"],
  ])("urlHost(%j) is %j", (input, expected) => {
    expect(urlHost(input)).toBe(expected);
  });
});

describe("block parsing", () => {
  const cases: [string, string, Block[]][] = [
    ["a Windows line end joins two lines into one paragraph", "one\r\ntwo", [{ kind: "p", text: "one two" }]],
    ["a blank line separates paragraphs", "one\n\n  two  ", [{ kind: "p", text: "one" }, { kind: "p", text: "two" }]],
    ["headings of one to four marks are h2 to h5", "# a\n## b\n### c\n#### d", [
      { kind: "h", level: 2, text: "a" },
      { kind: "h", level: 3, text: "b" },
      { kind: "h", level: 4, text: "c" },
      { kind: "h", level: 5, text: "d" },
    ]],
    ["five marks, a mark without a blank and an indented heading are paragraph text", "##### five\n#word\n  # indented", [
      { kind: "p", text: "##### five #word # indented" },
    ]],
    ["rules of dashes, stars and underscores, blanks around allowed", "---\n  *****  \n___", [
      { kind: "hr" },
      { kind: "hr" },
      { kind: "hr" },
    ]],
    ["three dashes with blanks are a one-item list", "- - -", [{ kind: "ul", items: ["- -"] }]],
    ["mixed rule characters are text", "-*-", [{ kind: "p", text: "-*-" }]],
    ["1) and 2. make one ordered list; a dash starts an unordered one", "1) a\n2. b\n- c", [
      { kind: "ol", items: ["a", "b"] },
      { kind: "ul", items: ["c"] },
    ]],
    ["nested items become one flat list", "- a\n    - b\n* c\n+ d", [{ kind: "ul", items: ["a", "b", "c", "d"] }]],
    ["a line right after an item continues it", "- a\n  more text", [{ kind: "ul", items: ["a more text"] }]],
    ["a line right after a quotation starts a paragraph", "> quoted\n>  more\nplain", [
      { kind: "quote", text: "quoted  more" },
      { kind: "p", text: "plain" },
    ]],
    ["a quotation closes the paragraph before it", "text\n>q", [
      { kind: "p", text: "text" },
      { kind: "quote", text: "q" },
    ]],
    ["a fence keeps raw lines and ignores what follows the backticks", "```ts\n  if (a) {\n\n# no heading\n```", [
      { kind: "code", text: "  if (a) {\n\n# no heading" },
    ]],
    ["a fence left open runs to the end", "before\n```\ncode\n- no list", [
      { kind: "p", text: "before" },
      { kind: "code", text: "code\n- no list" },
    ]],
  ];
  it.each(cases)("%s", (_name, source, blocks) => {
    expect(parseBlocks(source).blocks).toEqual(blocks);
  });

  it("remembers where the headings are", () => {
    expect(parseBlocks("lead\n\n# a\ntext\n# b").headings).toEqual([1, 3]);
  });
});

describe("inline scanning", () => {
  const cases: [string, string, Inline[]][] = [
    ["plain text stays one piece", "just words", [text("just words")]],
    ["code, strong and emphasis", "`x` **b** *i* _u_", [
      { kind: "code", text: "x" },
      text(" "),
      { kind: "strong", text: "b" },
      text(" "),
      { kind: "em", text: "i" },
      text(" "),
      { kind: "em", text: "u" },
    ]],
    ["strong with emphasis inside does not nest", "**a *b* c**", [
      text("*"),
      { kind: "em", text: "a " },
      text("b"),
      { kind: "em", text: " c" },
      text("*"),
    ]],
    ["inside code nothing is markup", "`**[a](/b)**`", [{ kind: "code", text: "**[a](/b)**" }]],
    ["underscores inside a word pair up", "snake_case_name", [text("snake"), { kind: "em", text: "case" }, text("name")]],
    ["a shop path link", "see [the page](/p/x).", [
      text("see "),
      { kind: "shop-link", text: "the page", href: "/p/x" },
      text("."),
    ]],
    ["a link to the shop's origin", "[home](https://shop.test/dev/a)", [
      { kind: "shop-link", text: "home", href: "https://shop.test/dev/a" },
    ]],
    ["an outside link shows its host", "[docs](https://docs.example.com/a?b)", [
      { kind: "outside-link", text: "docs", host: "docs.example.com" },
    ]],
    ["a look-alike host is outside", "[x](https://shop.test.evil.example/a)", [
      { kind: "outside-link", text: "x", host: "shop.test.evil.example" },
    ]],
    ["the origin compares case-sensitively", "[x](HTTPS://SHOP.TEST/a)", [
      { kind: "outside-link", text: "x", host: "shop.test" },
    ]],
    ["a mail link shows the address", "[mail](mailto:help@studio.test)", [
      { kind: "outside-link", text: "mail", host: "help@studio.test" },
    ]],
    ["a protocol-relative link is not the shop", "[x](//evil.example/a)", [
      { kind: "outside-link", text: "x", host: "//evil.example/a" },
    ]],
    ["a picture on the shop's origin", "![cockpit](https://shop.test/images/a.png)", [
      { kind: "picture", alt: "cockpit", src: "https://shop.test/images/a.png" },
    ]],
    ["a picture by shop path shows its alt text", "![alt](/images/a.png)", [text("alt")]],
    ["a picture elsewhere shows its alt text", "![alt](https://evil.example/a.png)", [text("alt")]],
    ["a picture with credentials before the shop's host shows its alt text", "![alt](https://shop.test@evil.example/a.png)", [
      text("alt"),
    ]],
    ["an address with white space is no link", "[a](/b c)", [text("[a](/b c)")]],
    ["an empty link text is no link", "[](/b)", [text("[](/b)")]],
  ];
  it.each(cases)("%s", (_name, source, pieces) => {
    expect(scanInline(source)).toEqual(pieces);
  });
});

// Hostile texts: nothing from them may become markup, a script, a navigation or a request
// outside the shop.
describe("hostile texts", { timeout: 30_000 }, () => {
  const schemes = ["javascript", "JAVASCRIPT", "JavaScript", "jAvAsCrIpT", "vbscript", "data", "JAVASCRIPT&colon;"];

  it.each(schemes)("a %j link shows its text alone and nothing clickable", (scheme) => {
    installFakeChannel();
    const { container } = render(<MarkdownView source={`Click [here](${scheme}:alert(1)) now`} />);
    expect(container.textContent).toBe("Click here) now");
    expect(container.querySelectorAll("a, button, img").length).toBe(0);
  });

  it("HTML tags and entities stay text in every block kind", () => {
    const tags = '<script>alert(1)</script> <img src=x onerror=alert(1)> <a href="javascript:x">a</a> &lt;b&gt;';
    const source = [tags, `# ${tags}`, `- ${tags}`, `> ${tags}`, "```", tags, "```", `**${tags}**`].join("\n\n");
    const { container } = render(<MarkdownView source={source} />);
    expect(container.querySelectorAll("script, img, a, iframe").length).toBe(0);
    expect(container.textContent).toContain("<script>alert(1)</script>");
    expect(container.textContent).toContain("&lt;b&gt;");
    expect(container.innerHTML).not.toContain("<script");
  });

  it("a shop path full of shell syntax is passed on as the path only", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    render(<MarkdownView source="[x](/$(id)) and [y](/;rm%20-rf)" />);
    fireEvent.click(screen.getByRole("button", { name: "x" }));
    fireEvent.click(screen.getByRole("button", { name: "y" }));
    await waitFor(() => expect(fake.count("open_in_browser")).toBe(2));
    expect(fake.calls.map((c) => c.args)).toEqual([{ path: "/$(id" }, { path: "/;rm%20-rf" }]);
  });

  it.each([
    ["nested brackets", "[[[a](/x)]](/y)", [{ kind: "shop-link", text: "[[a", href: "/x" }, text("]](/y)")]],
    ["a bracket inside a link text", "[a [b] c](/x)", [text("[a [b] c](/x)")]],
    ["a picture inside a link", "[![a](https://shop.test/a.png)](/x)", [
      { kind: "shop-link", text: "![a", href: "https://shop.test/a.png" },
      text("](/x)"),
    ]],
  ] as [string, string, Inline[]][])("%s scan as the pattern says", (_name, source, pieces) => {
    expect(scanInline(source)).toEqual(pieces);
  });

  it("unbalanced delimiters over very long lines scan in one pass", () => {
    const n = 400_000;
    for (const ch of ["[", "![", "*", "_", "`", "**", "[a](", "[a]("]) {
      const line = ch.repeat(n / ch.length) + "end";
      const pieces = scanInline(line);
      expect(pieces.map((p) => ("text" in p ? p.text : "")).join("")).toContain("end");
    }
  }, 60_000);

  it("renders a megabyte of mixed markdown", async () => {
    const paragraph =
      "Some **strong** words, a [shop link](/p/a), an [outside](https://x.example/y) one, `code`, " +
      "an *emphasis* and a_snake_word. <b>not bold</b> [bad](javascript:alert(1))";
    const chunk = [
      `## Section`,
      paragraph,
      "",
      "- item one with [[[nested",
      "- item two ![pic](https://evil.example/p.png)",
      "",
      "> a quote",
      "",
      "x".repeat(2000),
      "",
    ].join("\n");
    const source = chunk.repeat(Math.ceil(1_048_576 / chunk.length));
    expect(source.length).toBeGreaterThanOrEqual(1_048_576);
    const { container } = render(<MarkdownView source={source} />);
    await waitFor(() => expect(container.querySelectorAll("h3").length).toBeGreaterThan(300));
    expect(container.querySelectorAll("img, a, script").length).toBe(0);
  }, 120_000);
});

describe("MarkdownView", () => {
  it("renders nothing for no text or only white space", () => {
    for (const source of [null, undefined, "", "  \n\t\n"]) {
      const { container } = render(<MarkdownView source={source} />);
      expect(container.innerHTML).toBe("");
      cleanup();
    }
  });

  it("opens a shop link through the backend and shows an outside link as text and host", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    const { container } = render(
      <MarkdownView source="Read [the manual](https://shop.test/p/a#manual) or [the forum](https://forum.example:8080/t/1)." />,
    );
    fireEvent.click(screen.getByRole("button", { name: "the manual" }));
    await waitFor(() =>
      expect(fake.calls).toEqual([{ cmd: "open_in_browser", args: { path: "https://shop.test/p/a#manual" } }]),
    );
    const outside = container.querySelector(".md-ext");
    expect(outside?.textContent).toBe("the forum (forum.example:8080)");
    expect(outside?.querySelector(".md-host")?.textContent).toBe("forum.example:8080");
    expect(container.querySelectorAll("a").length).toBe(0);
  });

  it("shows a shop picture lazily and not draggable", () => {
    render(<MarkdownView source="![The panel](https://shop.test/images/panel.png)" />);
    const img = screen.getByRole("img", { name: "The panel" });
    expect(img.getAttribute("src")).toBe("https://shop.test/images/panel.png");
    expect(img.getAttribute("loading")).toBe("lazy");
    expect(img.getAttribute("draggable")).toBe("false");
  });

  it.each([
    ["one heading stays prose", "Intro\n\n# Only\ntext", false, false],
    ["two headings with an introduction give a lead and two cards", "Intro\n\n# A\ntext\n# B\nmore", true, true],
    ["two headings without an introduction give cards only", "# A\ntext\n\n# B", true, false],
  ])("the features layout: %s", (_name, source, cards, lead) => {
    const { container } = render(<MarkdownView source={source} layout="features" className="md pp-md" />);
    const root = container.firstElementChild as HTMLElement;
    expect(root.classList.contains("md-features-wrap")).toBe(cards);
    expect(root.classList.contains("pp-md")).toBe(true);
    expect(container.querySelectorAll("section.md-feature").length).toBe(cards ? 2 : 0);
    expect(container.querySelector(".md-lead") !== null).toBe(lead);
    if (cards) {
      const first = container.querySelector("section.md-feature");
      expect(first?.querySelector("h2")?.textContent).toBe("A");
      expect(first?.textContent).toBe("Atext");
    }
  });

  it("the prose layout keeps the blocks in order in one block", () => {
    const { container } = render(<MarkdownView source={"# A\n\n1. one\n2. two\n\n---\n\n```\nx\n```"} />);
    const root = container.firstElementChild as HTMLElement;
    expect(root.className).toBe("md");
    expect(Array.from(root.children).map((e) => e.tagName)).toEqual(["H2", "OL", "HR", "PRE"]);
  });
});
