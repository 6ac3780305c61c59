/*
 * Judges each catalog voice against the disk and the model table, then orders, counts and trims
 * the results for display. BuildCatalogSummary parses the catalog bytes, sends every record
 * through Preflight, sorts by status and name, counts over the full list and only then cuts it to
 * the limit. CatalogSummaryJson turns the finished record into JSON and checks nothing again. The
 * status text set by Preflight ties these steps together: ranking and both counts compare it
 * literally, so a new spelling has to change in all of them.
 */
#include "shell/ai_catalog/Summary.h"

#include <algorithm>

#include "shell/ai_catalog/Folders.h"
#include "shell/base/Utf8.h"

namespace qm::shell::ai_catalog {
namespace {

// Ready voices sort first; "invalid" and any unknown text share the last rank.
int Rank(std::string_view status) {
  if (status == "installed") return 0;
  if (status == "downloadable") return 1;
  if (status == "catalog-only") return 2;
  return 3;
}

// A kind without a text of its own, such as "project_resource_json", gets the note about the
// bundled catalog.
std::string SourceNote(std::string_view kind) {
  if (kind == "env_json") return "Using QUILLMERE_AI_CATALOG_JSON override.";
  if (kind == "operating_cache") return "Loaded the cached desktop catalog; use Fetch From Server to refresh.";
  if (kind == "operating_voices_ai") return "Fetched from the desktop catalog API and cached for offline reuse.";
  return "Bundled local catalog has no model URLs; use Fetch From Server to get downloadable AI voices.";
}

AiVoicePreflight Preflight(const AiCatalogVoice& voice, const AiVoicesOrder& order, const std::string& install_dir) {
  AiVoicePreflight p;
  p.id = voice.name;
  p.display_name = voice.display_name;
  p.model_file = voice.model_file;
  p.samplerate = voice.samplerate;
  p.version = voice.version;
  p.model_type = ChooseModelType(order, voice);
  const auto targets = paths::AiVoiceDirs(voice.model_file, install_dir);
  p.has_model_onnx_url = voice.model_onnx_url.has_value();
  p.has_model_qrtvc_url = voice.model_qrtvc_url.has_value();
  p.has_model_b2_url = voice.model_b2_url.has_value();
  p.has_icon_url = voice.icon_url.has_value();
  p.has_sound_url = voice.sound_url.has_value();
  // Readiness is recorded for all three targets, whatever type was chosen; the status further down
  // looks only at the chosen one.
  p.model_ready = paths::IsRegularFile(targets[0]);
  p.qrtvc_ready = paths::AiModelFilesPresent(targets[1]);
  p.b2_ready = paths::AiModelSetComplete(targets[2]);
  p.model_target = base::ToValidUtf8(targets[0]);
  p.qrtvc_target = base::ToValidUtf8(targets[1]);
  p.b2_target = base::ToValidUtf8(targets[2]);
  p.icon_url = voice.icon_url.value_or(std::string());
  const bool no_file = voice.model_file.empty();
  // One URL of any type keeps this issue away, even if it does not belong to the chosen type.
  const bool no_urls = !p.has_model_onnx_url && !p.has_model_qrtvc_url && !p.has_model_b2_url;
  if (no_file) p.issues.push_back("missing model_onnx filename");
  if (no_urls) p.issues.push_back("missing model download URLs");
  if (!p.has_icon_url) p.issues.push_back("missing icon_url");
  if (!p.has_sound_url) p.issues.push_back("missing sound_url");
  // Types other than 3 and 4 are judged by the plain model file. A voice of type 3 with only its
  // VVC file on disk is therefore not ready.
  const bool ready = p.model_type == 3 ? p.qrtvc_ready : p.model_type == 4 ? p.b2_ready : p.model_ready;
  // The missing file name is tested first because the target paths are built from it, so their
  // readiness would say nothing about this voice.
  if (no_file) {
    p.status = "invalid";
  } else if (ready) {
    p.status = "installed";
  } else if (paths::AiVoiceHasModelVariant(ToEntry(voice), p.model_type)) {
    p.status = "downloadable";
  } else {
    p.status = "catalog-only";
  }
  return p;
}

// An absent number is written as null, so the member itself is present either way.
base::Json Optional(const std::optional<std::uint64_t>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

base::Json TextList(const std::vector<std::string>& texts) {
  base::Json out = base::Json::array();
  for (const std::string& text : texts) out.push_back(base::JsonText(text));
  return out;
}

}  // namespace

base::Result<AiCatalogSummary> BuildCatalogSummary(std::string catalog_bytes, std::string_view source,
                                                   std::string_view source_kind, std::optional<std::uint64_t> limit,
                                                   const AiVoicesOrder& order) {
  // One bad record fails the whole summary; no partial list is returned.
  auto voices = CatalogVoiceRecords(std::move(catalog_bytes), source);
  if (!voices) return base::Fail(voices.error());
  const std::string install_dir = AiInstallDir();
  AiCatalogSummary summary;
  summary.source = std::string(source);
  summary.source_kind = std::string(source_kind);
  summary.install_root = base::ToValidUtf8(install_dir);
  summary.materials_root = summary.install_root;
  for (const AiCatalogVoice& voice : voices.value()) summary.voices.push_back(Preflight(voice, order, install_dir));
  // Names compare byte by byte, so "Zed" comes before "alto". Voices equal in rank and name keep
  // their catalog order.
  std::stable_sort(summary.voices.begin(), summary.voices.end(), [](const AiVoicePreflight& a, const AiVoicePreflight& b) {
    const int ra = Rank(a.status), rb = Rank(b.status);
    if (ra != rb) return ra < rb;
    return a.display_name < b.display_name;
  });
  // The totals are taken before the cut, so they do not depend on the limit.
  summary.total_voices = summary.voices.size();
  for (const AiVoicePreflight& p : summary.voices) {
    if (p.status == "installed") ++summary.locally_ready_voices;
    // An installed voice counts in both figures: two installed and three downloadable voices give
    // 2 ready and 5 downloadable.
    if (p.status == "installed" || p.status == "downloadable") ++summary.downloadable_voices;
  }
  // With 60 voices, no limit keeps 48, a limit of 0 keeps 60 and a limit of 100 changes nothing.
  // The size test matters there, since resize would otherwise append 40 empty records.
  const std::uint64_t keep = !limit ? kDefaultVoiceLimit : *limit == 0 ? summary.total_voices : *limit;
  if (summary.voices.size() > keep) summary.voices.resize(keep);
  summary.shown_voices = summary.voices.size();
  summary.notes = {"This preflight only reads catalog metadata and target paths; it does not download or apply AI voices.",
                   "Phase 7 must still wire AiSetVoice/AiStart/AiAudition after model installation is complete.",
                   SourceNote(source_kind)};
  return summary;
}

base::Json CatalogSummaryJson(const AiCatalogSummary& s) {
  base::Json voices = base::Json::array();
  for (const AiVoicePreflight& p : s.voices) {
    base::Json v = base::Json::object();
    v["id"] = base::JsonText(p.id);
    v["displayName"] = base::JsonText(p.display_name);
    v["modelFile"] = base::JsonText(p.model_file);
    v["samplerate"] = Optional(p.samplerate);
    v["version"] = Optional(p.version);
    v["hasModelOnnxUrl"] = p.has_model_onnx_url;
    v["hasModelQrtvcUrl"] = p.has_model_qrtvc_url;
    v["hasModelB2Url"] = p.has_model_b2_url;
    v["hasIconUrl"] = p.has_icon_url;
    v["hasSoundUrl"] = p.has_sound_url;
    v["modelType"] = p.model_type;
    v["modelTarget"] = base::JsonText(p.model_target);
    v["qrtvcTarget"] = base::JsonText(p.qrtvc_target);
    v["b2Target"] = base::JsonText(p.b2_target);
    v["iconUrl"] = base::JsonText(p.icon_url);
    v["modelReady"] = p.model_ready;
    v["qrtvcReady"] = p.qrtvc_ready;
    v["b2Ready"] = p.b2_ready;
    v["status"] = p.status;
    v["issues"] = TextList(p.issues);
    voices.push_back(std::move(v));
  }
  base::Json out = base::Json::object();
  out["source"] = base::JsonText(s.source);
  out["sourceKind"] = base::JsonText(s.source_kind);
  out["totalVoices"] = s.total_voices;
  out["shownVoices"] = s.shown_voices;
  out["downloadableVoices"] = s.downloadable_voices;
  out["locallyReadyVoices"] = s.locally_ready_voices;
  out["installRoot"] = base::JsonText(s.install_root);
  out["materialsRoot"] = base::JsonText(s.materials_root);
  out["notes"] = TextList(s.notes);
  out["voices"] = std::move(voices);
  return out;
}

}  // namespace qm::shell::ai_catalog
