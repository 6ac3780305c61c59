// Deep links of the application's schemes ("quillmere"): the one-URL rule
// for a start's arguments, the URLs that started this process, and the
// hand-over of a later copy's arguments, which become the current link and
// the application event "deep-link://new-url" (payload: a JSON array of the
// URLs) to the listeners and the page.
//
// Any thread; listeners run on the thread that hands over (the main thread
// for second starts).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::run {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The schemes of the "deep-link" facility object ({"desktop": {"schemes":
// [...]}}); texts only, others skipped.
std::vector<std::string> DeepLinkSchemes(const std::optional<base::Json>& facility);

// The link of a start's arguments (program path first): exactly one argument
// after the path, parsing as an absolute URL whose scheme is one of
// `schemes`.
std::optional<std::string> DeepLinkOf(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

class DeepLinks {
 public:
  using Listener = std::function<void(const base::Json& urls)>;

  // `own_argv`: this process's arguments, for the start URLs; `app` also
  // gets every event (the page may listen).
  DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& own_argv, services::AppHandle& app);

  // The URLs that started this process (empty or one).
  std::vector<std::string> StartUrls() const;
  // The latest link: the start URL or the last one handed over.
  std::optional<std::string> Current() const;

  void Listen(Listener listener);
  // A started copy's arguments; anything but a link of our schemes is
  // ignored.
  void HandOver(const std::vector<std::string>& argv);

 private:
  const std::vector<std::string> schemes_;
  services::AppHandle& app_;
  std::vector<std::string> start_urls_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  std::vector<Listener> listeners_;
};

}  // namespace qm::shell::run
