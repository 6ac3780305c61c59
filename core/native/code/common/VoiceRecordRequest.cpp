/*
 * Turns a protobuf voice request into a VoiceRecord. VoiceRecordFromRequest2 checks the caps
 * before it allocates, then fills the header texts and volumes and moves one VCVST per requested
 * effect into the record, in request order. Both early exits return an empty holder, so callers
 * must test it before use.
 */
#include "VoiceRecordRequest.h"

#include "platform/Text.h"
#include "rudadazo.pb.h"

using qm::platform::CopyToFixed;
using qm::platform::WideFromUtf8;

bool VoiceRequestWithinCaps(const rudadazo::RealtimeVoiceRequest2& request) {
  if (static_cast<std::size_t>(request.vsts_size()) > kMaxRequestEntries) return false;
  for (const auto& vst : request.vsts())
    if (static_cast<std::size_t>(vst.values_size()) > kMaxRequestParams) return false;
  return true;
}

eu_ptr<VoiceRecord> VoiceRecordFromRequest2(const rudadazo::RealtimeVoiceRequest2& request) {
  if (!VoiceRequestWithinCaps(request)) return {};
  eu_ptr<VoiceRecord> record = eu_make<VoiceRecord>();
  if (!record.valid()) return record;
  VoiceRecord& r = *record;
  r.SetName(WideFromUtf8(request.name()));
  r.SetDisplayName(WideFromUtf8(request.display_name().empty() ? request.name() : request.display_name()));
  CopyToFixed(r.category, WideFromUtf8(request.category()));
  CopyToFixed(r.icon_digest, WideFromUtf8(request.icon_md5()));
  r.header[VoiceRecord::kMarkerOffset] = 1;
  r.volume = request.volume();
  r.scene_volume = request.scene_volume();

  r.entries.reserve(static_cast<std::size_t>(request.vsts_size()));
  for (const auto& vst : request.vsts()) {
    VCVST entry;
    entry.type = vst.type();
    CopyToFixed(entry.file, WideFromUtf8(vst.file()));
    CopyToFixed(entry.presets, WideFromUtf8(vst.presets()));
    for (const auto& p : vst.values()) {
      VoiceParamValue v;
      const int kind = static_cast<int>(p.kind());
      // Kinds other than 0 and 1 all become float, so v.kind agrees with the setter chosen below.
      v.kind = kind == 0 ? kVoiceValueBool : (kind == 1 ? kVoiceValueInt : kVoiceValueFloat);
      const int within = static_cast<int>(p.within());
      // The range check comes before the cast, as -1 would turn into 4,294,967,295.
      v.within = (within >= 0 && within <= 2) ? static_cast<std::uint32_t>(within) : kVoiceWithinInner;
      v.key = p.key();
      if (v.kind == kVoiceValueBool) {
        v.SetBool(p.bool_value());
      } else if (v.kind == kVoiceValueInt) {
        v.SetInt(p.int_value());
      } else {
        v.SetFloat(p.float_value());
      }
      // Equal keys merge and the last one wins: keys 5, 9, 5 leave two parameters.
      entry.params[p.key()] = v;
    }
    r.entries.push_back(std::move(entry));
  }
  return record;
}
