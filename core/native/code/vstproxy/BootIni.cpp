/*
 * Edits INI text as a list of lines. SetIniKeys splits the text, finds the section, rewrites the
 * lines of keys it knows and inserts the rest, while WriteIniKeys wraps that in a read of the file
 * and a replacement through a temporary file. Comments, blank lines and other sections pass
 * through as they were.
 */
#include "BootIni.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qm::vstproxy {
namespace {

// '\r' is stripped at the end only, so lines of a CRLF file compare equal to plain ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match exactly.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The section's name when `line` is a section header.
bool SectionName(std::string_view line, std::string_view& name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return false;
  // Text after the bracket is ignored: "[ ser ] x" gives "ser".
  name = Trim(line.substr(1, close - 1));
  return true;
}

}  // namespace

std::string SetIniKeys(std::string_view text, std::string_view section,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::string> lines;
  // A final newline adds no empty line: "a\nb\n" gives two lines, since start then equals the
  // text's size.
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<bool> done(keys.size(), false);
  // Where the section's lines are: [first, last) after its header.
  std::size_t header = lines.size(), last = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!SectionName(lines[i], name)) continue;
    // The first matching header wins, and the next header of whatever name ends the section.
    // header == lines.size() stands for "not found yet".
    if (header == lines.size() && SameText(name, section)) {
      header = i;
    } else if (header != lines.size()) {
      last = i;
      break;
    }
  }
  if (header == lines.size()) {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
    std::string head(1, '[');
    head.append(section);
    head += ']';
    lines.push_back(std::move(head));
    header = lines.size() - 1;
    last = lines.size();
  }
  std::size_t insert_at = header + 1;
  for (std::size_t i = header + 1; i < last; ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == ';') continue;
    // Moves past each line that is neither blank nor a comment, so new keys go before the blank
    // lines that separate the next section. With the header at 3, keys at 4 and 5 and a blank at
    // 6, insertion is at 6.
    insert_at = i + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // A key is set once; a later line with the same key stays as it is.
      if (!done[k] && SameText(key, keys[k].first)) {
        lines[i] = keys[k].first + "=" + keys[k].second;
        done[k] = true;
        break;
      }
    }
  }
  std::vector<std::string> added;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!done[k]) added.push_back(keys[k].first + "=" + keys[k].second);
  }
  lines.insert(lines.begin() + static_cast<long>(insert_at), added.begin(), added.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

bool WriteIniKeys(const std::string& path, std::string_view section,
                  const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
  }
  const std::string out = SetIniKeys(text, section, keys);
  // Beside the target, so rename stays within one file system and readers see the old or the new
  // file whole. The process id keeps two processes off the same temporary file.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = ::close(fd) == 0 && done == out.size();
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace qm::vstproxy
