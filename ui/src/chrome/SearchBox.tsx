// The shop search in the masthead: asks `search` 180 ms after the last change of a text of at least
// two characters, shows the newest answer only, and is driven by the keyboard too.
import { useEffect, useRef, useState } from "react";
import { api } from "../api/index.ts";
import type { SearchHit } from "../api/types.ts";
import { SearchIcon } from "./icons.tsx";

export const SEARCH_DELAY_MS = 180;
export const BLUR_CLOSE_MS = 120;

export function SearchBox({ onPick }: { onPick: (slug: string) => void }) {
  const [text, setText] = useState("");
  const [results, setResults] = useState<SearchHit[]>([]);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const counter = useRef(0);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const q = text.trim();
    if (q.length < 2) {
      counter.current += 1; // an answer still on its way is now stale
      setResults([]);
      return;
    }
    const mine = ++counter.current;
    const timer = setTimeout(() => {
      api.search(q).then(
        (hits) => {
          if (counter.current !== mine) return;
          setResults(Array.isArray(hits) ? hits : []);
          setActive(0);
          setOpen(true);
        },
        () => {
          if (counter.current !== mine) return;
          setResults([]);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text]);

  useEffect(
    () => () => {
      if (blurTimer.current) clearTimeout(blurTimer.current);
    },
    [],
  );

  const pick = (hit: SearchHit | undefined) => {
    if (!hit) return;
    setOpen(false);
    setText("");
    onPick(hit.slug);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, Math.max(0, results.length - 1)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === "Enter") {
      if (results.length > 0) pick(results[active]);
    } else if (e.key === "Escape") {
      setOpen(false);
    }
  };

  const showList = open && results.length > 0;
  return (
    <div className="search">
      <SearchIcon className="search-icon" />
      <input
        className="search-input"
        type="search"
        value={text}
        placeholder="Search aircraft, scenery, utilities..."
        aria-label="Search the shop"
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => setText(e.target.value)}
        onFocus={() => {
          if (blurTimer.current) clearTimeout(blurTimer.current);
          if (results.length > 0) setOpen(true);
        }}
        onBlur={() => {
          blurTimer.current = setTimeout(() => setOpen(false), BLUR_CLOSE_MS);
        }}
        onKeyDown={onKeyDown}
      />
      {showList && (
        <div className="search-results" role="listbox" aria-label="Search results">
          {results.map((hit, i) => (
            <button
              key={hit.slug}
              type="button"
              role="option"
              aria-selected={i === active}
              className={`search-result${i === active ? " is-active" : ""}`}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setActive(i)}
              onClick={() => pick(hit)}
            >
              <span className="search-result-title">{hit.title}</span>
              <span className="search-result-meta">
                {hit.vendor}, {hit.kind}
              </span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
