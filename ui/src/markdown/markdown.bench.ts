// How long the markdown view's parsing takes on a megabyte of text: `npx vitest bench`.
import { bench, describe } from "vitest";
import { parseBlocks, scanInline } from "./markdown.tsx";

const paragraph =
  "Some **strong** words, a [shop link](/p/a), an [outside](https://x.example/y) one, `code`, " +
  "an *emphasis* and a_snake_word.";
const mixed = `## Section\n${paragraph}\n\n- item\n- item\n\n> quote\n\n`.repeat(8_000);
const hostile = "[".repeat(500_000) + "*_`".repeat(170_000);

describe("markdown, one megabyte", () => {
  bench("parse and scan mixed markdown", () => {
    for (const block of parseBlocks(mixed).blocks) {
      if ("text" in block) scanInline(block.text);
    }
  });
  bench("scan a line of unbalanced delimiters", () => {
    scanInline(hostile);
  });
});
