// The built entry document: exactly the structure the shell serves.
import { describe, expect, it } from "vitest";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const dist = process.env.QM_UI_DIST_DIR ?? join(__dirname, "..", "dist");
const hasDist = existsSync(join(dist, "index.html"));

describe.skipIf(!hasDist)("dist/index.html", () => {
  const html = hasDist ? readFileSync(join(dist, "index.html"), "utf8") : "";
  const doc = new DOMParser().parseFromString(html, "text/html");

  it("has the document type, language and head in order", () => {
    expect(html.startsWith("<!DOCTYPE html>")).toBe(true);
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    const head = Array.from(doc.head.children).map((e) => e.tagName.toLowerCase());
    expect(head).toEqual(["meta", "meta", "title", "script", "link"]);
    const [charset, viewport, title, script, link] = Array.from(doc.head.children);
    expect(charset.getAttribute("charset")).toBe("UTF-8");
    expect(viewport.getAttribute("name")).toBe("viewport");
    expect(viewport.getAttribute("content")).toBe("width=device-width, initial-scale=1.0");
    expect(title.textContent).toBe("Quillmere");
    expect(script.getAttribute("type")).toBe("module");
    expect(script.getAttribute("crossorigin")).toBe("");
    expect(script.getAttribute("src")).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(script.textContent).toBe("");
    expect(link.getAttribute("rel")).toBe("stylesheet");
    expect(link.getAttribute("crossorigin")).toBe("");
    expect(link.getAttribute("href")).toMatch(/^\/assets\/index-[\w-]{8}\.css$/);
  });

  it("has one empty root in the body", () => {
    expect(doc.body.children.length).toBe(1);
    const root = doc.body.children[0];
    expect(root.tagName.toLowerCase()).toBe("div");
    expect(root.id).toBe("root");
    expect(root.childNodes.length).toBe(0);
  });

  it("references files that exist, and the three screen chunks import the main bundle", () => {
    const script = doc.querySelector("script")!.getAttribute("src")!;
    const style = doc.querySelector("link")!.getAttribute("href")!;
    expect(existsSync(join(dist, script))).toBe(true);
    expect(existsSync(join(dist, style))).toBe(true);
    const assets = readdirSync(join(dist, "assets"));
    const main = script.slice("/assets/".length);
    for (const screen of ["SoundboardPanel", "SettingsPanel", "AccountPanel"]) {
      const chunk = assets.filter((name) => new RegExp(`^${screen}-[\\w-]{8}\\.js$`).test(name));
      expect(chunk).toHaveLength(1);
      const text = readFileSync(join(dist, "assets", chunk[0]), "utf8");
      expect(text).toContain(`"./${main}"`);
      expect(text).toMatch(new RegExp(`export\\s*\\{[^}]*as ${screen}`));
    }
  });
});
