// The page build. QM_UI_OUT_DIR: where dist goes (the build folder's);
// QM_APP_CONFIG: the application configuration the shell is built with
// (JSON written by the build), copied into the main bundle.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";

function appConfig(): unknown {
  const file = process.env.QM_APP_CONFIG;
  if (!file) return { version: "0.0.0-dev" };
  return JSON.parse(readFileSync(file, "utf8"));
}

export default defineConfig({
  plugins: [react()],
  base: "/",
  define: {
    __QM_APP_CONFIG__: JSON.stringify(appConfig()),
  },
  build: {
    outDir: process.env.QM_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    // Pictures stay files of their own (every file is embedded compressed).
    assetsInlineLimit: 0,
    target: "es2020",
    reportCompressedSize: false,
  },
  // QM_UI_BROWSER=1: the browser tests (tests/browser, one chromium after
  // another), else the jsdom units.
  test: process.env.QM_UI_BROWSER
    ? {
        environment: "node",
        include: ["tests/browser/**/*.test.ts"],
        fileParallelism: false,
        testTimeout: 60_000,
        hookTimeout: 60_000,
      }
    : {
        environment: "jsdom",
        include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
        exclude: ["tests/browser/**"],
      },
});
