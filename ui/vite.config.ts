/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program serves the built files itself, under its own scheme at the root of the app's
// origin: "index.html" at the top and everything else below "/assets/" with a content hash.
export default defineConfig({
  base: "/",
  plugins: [react()],
  // Development builds of the program load the front end from this server instead.
  server: {
    port: 5175,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // Every asset stays a file of its own; nothing is inlined as a data URL.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // The tests run on fake timers and wait for conditions, never for wall-clock time; this is
    // only the deadline after which a hung test counts as failed. Vitest's own 5 s is shorter than
    // a file's first test takes on a busy two-core machine (jsdom and React warming up), and a
    // test cut off there keeps running into the next one and fails it too.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
