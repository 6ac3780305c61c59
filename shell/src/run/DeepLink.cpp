/*
 * Finds the deep link in a start's arguments and passes later ones on. DeepLinkOf judges both this
 * process's own arguments, in the constructor, and those given to HandOver. The constructor's link
 * reaches no listener, so a consumer must read StartUrls besides calling Listen.
 */
#include "shell/run/DeepLink.h"

#include <algorithm>

#include "shell/base/Url.h"

namespace qm::shell::run {

std::vector<std::string> DeepLinkSchemes(const std::optional<base::Json>& facility) {
  std::vector<std::string> schemes;
  if (!facility || !facility->is_object()) return schemes;
  const auto desktop = facility->find("desktop");
  if (desktop == facility->end() || !desktop->is_object()) return schemes;
  const auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const base::Json& s : *list) {
    if (s.is_string()) schemes.push_back(s.get<std::string>());
  }
  return schemes;
}

std::optional<std::string> DeepLinkOf(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  const auto url = base::Url::Parse(argv[1]);
  if (!url || std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return std::nullopt;
  // The argument is returned as it was given, not rebuilt from the parsed URL.
  return argv[1];
}

DeepLinks::DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& own_argv,
                     services::AppHandle& app)
    : schemes_(std::move(schemes)), app_(app) {
  if (auto url = DeepLinkOf(own_argv, schemes_)) {
    start_urls_.push_back(*url);
    current_ = *url;
  }
}

// Needs no lock: the list is filled in the constructor and not changed afterwards.
std::vector<std::string> DeepLinks::StartUrls() const { return start_urls_; }

std::optional<std::string> DeepLinks::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void DeepLinks::Listen(Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinks::HandOver(const std::vector<std::string>& argv) {
  const auto url = DeepLinkOf(argv, schemes_);
  if (!url) return;
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = *url;
    // The listeners are copied so that they run without the mutex; one that calls Current or
    // Listen would otherwise deadlock. A listener added meanwhile misses this link.
    listeners = listeners_;
  }
  const base::Json payload = base::Json::array({base::JsonText(*url)});
  for (const Listener& listener : listeners) listener(payload);
  app_.Emit(kDeepLinkEvent, payload);
}

}  // namespace qm::shell::run
