// A square picture for fixtures: one glyph on a flat colour, as a data URL.
export const glyphArt = (fill: string, glyph: string) =>
  "data:image/svg+xml," +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96"><rect width="96" height="96" fill="${fill}"/>` +
      `<text x="48" y="63" font-size="44" text-anchor="middle" font-family="sans-serif" fill="#15171a">${glyph}</text></svg>`,
  );
