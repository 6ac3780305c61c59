/*
 * Looks up and unpacks files of an embedded store and names their content type. GetAsset finds the
 * entry through FindAsset and decompresses it into a new string on each call, with nothing cached.
 * AssetCspHashes does a similar search in the separate hash table. Both searches rely on the
 * tables being sorted by path in byte order; an unsorted table would make existing files seem
 * absent.
 */
#include "shell/app/Assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qm::shell::app {

const AssetEntry* FindAsset(const AssetStore& store, std::string_view path) {
  const auto found = std::lower_bound(store.files.begin(), store.files.end(), path,
                                      [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different file,
  // hence the equality test.
  if (found == store.files.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<std::string> GetAsset(const AssetStore& store, std::string_view path) {
  const AssetEntry* entry = FindAsset(store, path);
  if (!entry) return std::nullopt;
  std::string out(entry->size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream that
  // is larger or smaller than the recorded size is therefore refused.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(entry->stored.size(), reinterpret_cast<const uint8_t*>(entry->stored.data()),
                                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
  return out;
}

CspHashes AssetCspHashes(const AssetStore& store, std::string_view path) {
  const auto found = std::lower_bound(store.hashes.begin(), store.hashes.end(), path,
                                      [](const CspHashEntry& e, std::string_view p) { return e.path < p; });
  if (found == store.hashes.end() || found->path != path) return {};
  // The spans point into the store's own data; nothing is copied.
  return {found->scripts, found->styles};
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"woff2", "font/woff2"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : kTypes)
    if (known == ext) return type;
  return "application/octet-stream";
}

}  // namespace qm::shell::app
