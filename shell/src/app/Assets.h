// The embedded asset store: every file of a built folder (the page's dist,
// the icons), Brotli-compressed at build time by qm_pack_assets into a
// generated table sorted by path. Lookups are a binary search.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::shell::app {

struct AssetEntry {
  std::string_view path;    // relative to the built folder, with a leading "/"
  std::string_view stored;  // the Brotli stream (22-bit window)
  std::size_t size = 0;     // bytes once decompressed
};

// Per HTML document: the CSP source expressions ('sha256-...') of its inline
// scripts and of its inline styles.
struct CspHashEntry {
  std::string_view path;
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};

struct AssetStore {
  std::span<const AssetEntry> files;     // sorted by path (byte order)
  std::span<const CspHashEntry> hashes;  // sorted by path; HTML documents only
};

// The page's files (generated from the dist folder).
const AssetStore& EmbeddedAssets();
// The application icon in its sizes ("/quillmere-icon-32.png", ...).
const AssetStore& EmbeddedIcons();

// The file's bytes, decompressed; nothing for a path not in the store (or a
// damaged entry).
std::optional<std::string> GetAsset(const AssetStore& store, std::string_view path);
const AssetEntry* FindAsset(const AssetStore& store, std::string_view path);

struct CspHashes {
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};
// The inline-content hashes of an HTML document (empty lists otherwise).
CspHashes AssetCspHashes(const AssetStore& store, std::string_view path);

// The content type by the file's extension (ASCII case ignored):
// "text/html; charset=utf-8", "text/javascript; charset=utf-8",
// "text/css; charset=utf-8", "image/png", ...; "application/octet-stream"
// for an unknown one.
std::string_view ContentType(std::string_view path);

}  // namespace qm::shell::app
