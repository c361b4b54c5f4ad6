// The shop's markdown (descriptions, changelogs, reviews, studio replies) as page elements. A small
// fixed subset, parsed line by line into blocks and, inside a block, scanned once into inline
// pieces. Everything becomes React elements: no HTML is ever built from the text, a picture shows
// only when it lives on the shop's origin, a link to the shop opens in the user's browser through
// the backend, and any other link shows its text and host with nothing to click.
import { Fragment, useMemo, type ReactNode } from "react";
import { api } from "../api/index.ts";
import { isShopLink } from "../lib/format.ts";
import { isShopPicture } from "../lib/pictures.ts";

const ignore = () => {};

// ---- addresses -------------------------------------------------------------------------------

const SAFE_SCHEME = /^(https?:\/\/|mailto:|\/)/i;

// The address trimmed when it is a web address, a mail address or a path; otherwise none.
export function safeUrl(text: string): string | null {
  const trimmed = text.trim();
  return SAFE_SCHEME.test(trimmed) ? trimmed : null;
}

// What an outside link shows of its address: the mail address, or the host (with its port).
export function urlHost(text: string): string {
  if (text.startsWith("mailto:")) return text.slice("mailto:".length);
  try {
    const host = new URL(text).host;
    return host === "" ? text : host;
  } catch {
    return text;
  }
}

// ---- inline pieces ---------------------------------------------------------------------------

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; text: string }
  | { kind: "em"; text: string }
  | { kind: "picture"; alt: string; src: string }
  | { kind: "shop-link"; text: string; href: string }
  | { kind: "outside-link"; text: string; host: string | null };

// The first position at or after `from` of one of the characters a scan looks for. The scan asks
// with positions that only grow (apart from a step back of one that costs nothing), so each class
// keeps its last answer and the whole scan stays linear in the length of the text however the
// delimiters are arranged; a line of a million "[" costs one pass, not a million.
class NextFinder {
  private from = Number.POSITIVE_INFINITY;
  private at = -1;
  constructor(
    private readonly text: string,
    private readonly pattern: RegExp,
  ) {}
  next(from: number): number {
    if (from >= this.from && (this.at === -1 || this.at >= from)) return this.at;
    this.pattern.lastIndex = from;
    const m = this.pattern.exec(this.text);
    this.from = from;
    this.at = m ? m.index : -1;
    return this.at;
  }
}

interface Piece {
  end: number;
  inline: Inline;
}

// The pieces of one block's text, as the scan with the pattern
//   (`[^`]+`)|(!\[[^\]]*\]\([^)\s]+\))|(\[[^\]]+\]\([^)\s]+\))|(\*\*[^*]+\*\*)|(\*[^*]+\*)|(_[^_]+_)
// finds them from left to right: the alternatives are tried in that order at each position, the
// text between matches stays plain. Every alternative ends at the first closing character after
// its opening, so each is decided by looking up that character.
export function scanInline(text: string): Inline[] {
  const backtick = new NextFinder(text, /`/g);
  const star = new NextFinder(text, /\*/g);
  const underscore = new NextFinder(text, /_/g);
  const close = new NextFinder(text, /\]/g);
  const addressEnd = new NextFinder(text, /[)\s]/g);

  // "(" address ")" right at `open`; answers the end after ")" and the address, or none.
  const address = (open: number): { end: number; href: string } | null => {
    if (text[open] !== "(") return null;
    const end = addressEnd.next(open + 1);
    if (end <= open + 1 || text[end] !== ")") return null;
    return { end: end + 1, href: text.slice(open + 1, end) };
  };

  const at = (i: number): Piece | null => {
    const c = text[i];
    if (c === "`") {
      const j = backtick.next(i + 1);
      if (j > i + 1) return { end: j + 1, inline: { kind: "code", text: text.slice(i + 1, j) } };
      return null;
    }
    if (c === "!" && text[i + 1] === "[") {
      const k = close.next(i + 2);
      if (k >= 0) {
        const a = address(k + 1);
        if (a) return { end: a.end, inline: picture(text.slice(i + 2, k), a.href) };
      }
      return null;
    }
    if (c === "[") {
      const k = close.next(i + 1);
      if (k > i + 1) {
        const a = address(k + 1);
        if (a) return { end: a.end, inline: link(text.slice(i + 1, k), a.href) };
      }
      return null;
    }
    if (c === "*") {
      if (text[i + 1] === "*") {
        const j = star.next(i + 2);
        if (j > i + 2 && text[j + 1] === "*") {
          return { end: j + 2, inline: { kind: "strong", text: text.slice(i + 2, j) } };
        }
      }
      const j = star.next(i + 1);
      if (j > i + 1) return { end: j + 1, inline: { kind: "em", text: text.slice(i + 1, j) } };
      return null;
    }
    if (c === "_") {
      const j = underscore.next(i + 1);
      if (j > i + 1) return { end: j + 1, inline: { kind: "em", text: text.slice(i + 1, j) } };
    }
    return null;
  };

  const out: Inline[] = [];
  let plainFrom = 0;
  let i = 0;
  while (i < text.length) {
    const piece = at(i);
    if (piece === null) {
      i += 1;
      continue;
    }
    if (i > plainFrom) out.push({ kind: "text", text: text.slice(plainFrom, i) });
    out.push(piece.inline);
    i = piece.end;
    plainFrom = i;
  }
  if (plainFrom < text.length) out.push({ kind: "text", text: text.slice(plainFrom) });
  return out;
}

function picture(alt: string, raw: string): Inline {
  const src = safeUrl(raw);
  // Only an absolute address on the shop's own origin: the window loads nothing from elsewhere.
  if (src !== null && isShopLink(src) && !src.startsWith("/") && isShopPicture(src)) {
    return { kind: "picture", alt, src };
  }
  return { kind: "text", text: alt };
}

function link(text: string, raw: string): Inline {
  const href = safeUrl(raw);
  if (href === null) return { kind: "outside-link", text, host: null };
  if (isShopLink(href)) return { kind: "shop-link", text, href };
  return { kind: "outside-link", text, host: urlHost(href) };
}

function inlineElement(piece: Inline, key: number): ReactNode {
  switch (piece.kind) {
    case "text":
      return <Fragment key={key}>{piece.text}</Fragment>;
    case "code":
      return <code key={key}>{piece.text}</code>;
    case "strong":
      return <strong key={key}>{piece.text}</strong>;
    case "em":
      return <em key={key}>{piece.text}</em>;
    case "picture":
      return <img key={key} src={piece.src} alt={piece.alt} loading="lazy" draggable={false} />;
    case "shop-link":
      return (
        <button
          key={key}
          type="button"
          className="md-link"
          onClick={() => api.openInBrowser(piece.href).catch(ignore)}
        >
          {piece.text}
        </button>
      );
    case "outside-link":
      if (piece.host === null) return <Fragment key={key}>{piece.text}</Fragment>;
      return (
        <span key={key} className="md-ext">
          {piece.text} (<span className="md-host">{piece.host}</span>)
        </span>
      );
  }
}

// The inline pieces of one block's text as elements.
export function renderInline(text: string): ReactNode[] {
  return scanInline(text).map(inlineElement);
}

// ---- blocks ----------------------------------------------------------------------------------

export type Block =
  | { kind: "p"; text: string }
  | { kind: "h"; level: 2 | 3 | 4 | 5; text: string }
  | { kind: "hr" }
  | { kind: "ul" | "ol"; items: string[] }
  | { kind: "quote"; text: string }
  | { kind: "code"; text: string };

const HEADING = /^(#{1,4})\s+(.*)$/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})$/;
const UNORDERED = /^\s*[-*+]\s+(.*)$/;
const ORDERED = /^\s*\d+[.)]\s+(.*)$/;
const QUOTE = /^>\s?(.*)$/;

export interface Parsed {
  blocks: Block[];
  // Where the headings are among the blocks.
  headings: number[];
}

interface OpenList {
  kind: "ul" | "ol";
  items: string[];
}

export function parseBlocks(source: string): Parsed {
  const blocks: Block[] = [];
  const headings: number[] = [];
  // What is still being collected: the paragraph's lines, the list, the quotation's lines and
  // the raw lines of a code block.
  const open: { paragraph: string[]; list: OpenList | null; quote: string[]; code: string[] | null } = {
    paragraph: [],
    list: null,
    quote: [],
    code: null,
  };

  const closeParagraph = () => {
    if (open.paragraph.length > 0) blocks.push({ kind: "p", text: open.paragraph.join(" ") });
    open.paragraph = [];
  };
  const closeList = () => {
    if (open.list !== null) blocks.push(open.list);
    open.list = null;
  };
  const closeQuote = () => {
    if (open.quote.length > 0) blocks.push({ kind: "quote", text: open.quote.join(" ") });
    open.quote = [];
  };
  const flush = () => {
    closeParagraph();
    closeList();
    closeQuote();
  };

  for (const raw of source.replace(/\r\n/g, "\n").split("\n")) {
    const line = raw.trimEnd();
    const trimmed = line.trim();
    if (trimmed.startsWith("```")) {
      if (open.code !== null) {
        blocks.push({ kind: "code", text: open.code.join("\n") });
        open.code = null;
      } else {
        flush();
        open.code = [];
      }
      continue;
    }
    if (open.code !== null) {
      open.code.push(raw);
      continue;
    }
    if (trimmed === "") {
      flush();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      headings.push(blocks.length);
      const level = ((heading[1] ?? "#").length + 1) as 2 | 3 | 4 | 5;
      blocks.push({ kind: "h", level, text: heading[2] ?? "" });
      continue;
    }
    if (RULE.test(trimmed)) {
      flush();
      blocks.push({ kind: "hr" });
      continue;
    }
    const unordered = UNORDERED.exec(line);
    const item = unordered ?? ORDERED.exec(line);
    if (item) {
      closeParagraph();
      closeQuote();
      const kind = unordered ? "ul" : "ol";
      if (open.list === null || open.list.kind !== kind) {
        closeList();
        open.list = { kind, items: [] };
      }
      open.list.items.push(item[1] ?? "");
      continue;
    }
    const quoted = QUOTE.exec(line);
    if (quoted) {
      closeParagraph();
      closeList();
      open.quote.push(quoted[1] ?? "");
      continue;
    }
    if (open.list !== null) {
      const items = open.list.items;
      items[items.length - 1] += ` ${trimmed}`;
      continue;
    }
    closeQuote();
    open.paragraph.push(trimmed);
  }
  if (open.code !== null) blocks.push({ kind: "code", text: open.code.join("\n") });
  flush();
  return { blocks, headings };
}

function blockElement(block: Block, key: number): ReactNode {
  switch (block.kind) {
    case "p":
      return <p key={key}>{renderInline(block.text)}</p>;
    case "h": {
      const Tag = `h${block.level}` as const;
      return <Tag key={key}>{renderInline(block.text)}</Tag>;
    }
    case "hr":
      return <hr key={key} />;
    case "ul":
    case "ol": {
      const Tag = block.kind;
      return (
        <Tag key={key}>
          {block.items.map((item, i) => (
            <li key={i}>{renderInline(item)}</li>
          ))}
        </Tag>
      );
    }
    case "quote":
      return <blockquote key={key}>{renderInline(block.text)}</blockquote>;
    case "code":
      return (
        <pre key={key}>
          <code>{block.text}</code>
        </pre>
      );
  }
}

// ---- the view --------------------------------------------------------------------------------

export type MarkdownLayout = "prose" | "features";

export interface MarkdownViewProps {
  source: string | null | undefined;
  className?: string;
  layout?: MarkdownLayout;
}

export function MarkdownView({ source, className = "md", layout = "prose" }: MarkdownViewProps) {
  const content = useMemo(() => {
    if (typeof source !== "string" || source.trim() === "") return null;
    const { blocks, headings } = parseBlocks(source);
    const elements = blocks.map(blockElement);
    if (layout !== "features" || headings.length < 2) {
      return <div className={className}>{elements}</div>;
    }
    const first = headings[0] as number;
    const lead = elements.slice(0, first);
    const cards = headings.map((start, i) => (
      <section key={start} className="md-feature">
        {elements.slice(start, headings[i + 1] ?? elements.length)}
      </section>
    ));
    return (
      <div className={`${className} md-features-wrap`}>
        {lead.length > 0 && <div className="md-lead">{lead}</div>}
        <div className="md-features">{cards}</div>
      </div>
    );
  }, [source, className, layout]);
  return content;
}
