// Shared by every unit test file. A React state update outside act() is rendered later by React's
// own scheduler, which runs on the real clock, not on the tests' fake timers; a test that lets one
// through passes or fails by how busy the machine is. React reports each such update (and an
// un-awaited or overlapping act) on console.error; any such report fails the test that caused it.
import { afterEach, beforeEach, expect } from "vitest";

// React reports updates outside act() only where it is told that tests run here.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ACT_REPORT = /not wrapped in act|act\(.*\) without await|overlapping act\(\) calls/;
const consoleError = console.error;
let actReports: string[] = [];

beforeEach(() => {
  actReports = [];
  console.error = (...args: unknown[]) => {
    const text = args.map(String).join(" ");
    if (ACT_REPORT.test(text)) actReports.push(text.split("\n")[0] ?? text);
    consoleError(...args);
  };
});

afterEach(() => {
  console.error = consoleError;
  expect(actReports, "state updates outside act() run on the real clock").toEqual([]);
});
