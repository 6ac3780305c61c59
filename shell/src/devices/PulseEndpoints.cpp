// The volume worker's endpoints on the sound server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "shell/base/Clock.h"
#include "shell/base/Json.h"
#include "shell/devices/Pulse.h"
#include "shell/devices/VolumeWorker.h"

namespace qm::shell::devices {
namespace {

// A notification of the value the worker itself set, arriving this soon, is
// the worker's own change.
constexpr std::chrono::seconds kOwnChangeWindow{1};

// Index into bindings_, which has one entry for each kind.
int Slot(DeviceKind kind) { return kind == DeviceKind::Mic ? 0 : 1; }

// The loudest channel stands for the device. Volumes above the norm are capped: 98304 against a
// norm of 65536 is 1.5 and reads as 1.
float ScalarOf(const pa_cvolume& volume) {
  return std::min(1.0f, static_cast<float>(pa_cvolume_max(&volume)) / static_cast<float>(PA_VOLUME_NORM));
}

// Keeps one binding for each device kind over a single connection. Bind finds a device by id and
// records its index, volume and meter source; SetVolume, Peak and the change events then work from
// that record. Public calls take the main loop lock, the same one PulseAudio holds while it runs
// callbacks, and that lock guards the bindings. Only Bind reconnects after the server is lost.
class PulseEndpoints final : public Endpoints {
 public:
  PulseEndpoints(services::AppHandle& app, std::unique_ptr<PulseConnection> connection)
      : app_(app), connection_(std::move(connection)) {}

  // Meter streams live on the connection's context and their callbacks point into bindings_, so
  // they are closed before the members are destroyed.
  ~PulseEndpoints() override {
    PulseConnection::Lock lock(*connection_);
    for (Binding& b : bindings_) CloseMeter(b);
  }

  base::Result<std::optional<float>> Bind(DeviceKind kind, std::uint64_t id) override {
    PulseConnection::Lock lock(*connection_);
    if (base::Status connected = EnsureConnected(); !connected) return base::Fail(connected.error());
    Search search;
    search.id = id;
    pa_operation* op =
        kind == DeviceKind::Speaker
            ? pa_context_get_sink_info_list(connection_->context(), &OnSinkListed, &search)
            : pa_context_get_source_info_list(connection_->context(), &OnSourceListed, &search);
    // Wait also returns true for an operation cancelled by a lost connection, so Ready is checked
    // too; otherwise a half-finished list would pass for a missing device.
    if (!connection_->Wait(op) || search.failed || !connection_->Ready()) {
      return base::Fail(PulseErrorText(connection_->LastError()));
    }
    // Success without a value means that no usable device has this id. The binding this kind
    // already had is left in place.
    if (!search.found) return std::optional<float>();
    Binding& b = bindings_[Slot(kind)];
    // The old stream must be closed before the reset, which would otherwise lose the only pointer
    // to it.
    CloseMeter(b);
    b = Binding{};
    b.bound = true;
    b.index = search.index;
    b.meter_source = search.meter_source;
    b.volume = search.volume;
    b.mute = search.mute;
    if (metering_) OpenMeter(b);
    return std::optional<float>(ScalarOf(b.volume));
  }

  void Unbind(DeviceKind kind) override {
    PulseConnection::Lock lock(*connection_);
    Binding& b = bindings_[Slot(kind)];
    CloseMeter(b);
    b = Binding{};
  }

  base::Status SetVolume(DeviceKind kind, float scalar) override {
    PulseConnection::Lock lock(*connection_);
    Binding& b = bindings_[Slot(kind)];
    if (!connection_->Ready()) return base::Fail(PulseErrorText(connection_->LastError()));
    // After a reconnect a binding is still bound but has no valid index, so this fails until Bind
    // is called again.
    if (!b.bound || b.index == PA_INVALID_INDEX) return base::Fail(PulseErrorText(PA_ERR_NOENTITY));
    const double wanted = std::clamp(static_cast<double>(scalar), 0.0, 1.0) * PA_VOLUME_NORM;
    pa_cvolume volume = b.volume;
    // Scaling sets the loudest channel to the wanted value and keeps the ratio of the others:
    // channels at 32768 and 16384 with scalar 1 become 65536 and 32768.
    pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(wanted)));
    // Recorded before the request goes out, because Wait lets the loop run and the change
    // notification can arrive before it returns.
    b.own = Own{pa_cvolume_max(&volume), b.mute, base::GetClock().Now()};
    Completion done;
    pa_operation* op =
        kind == DeviceKind::Speaker
            ? pa_context_set_sink_volume_by_index(connection_->context(), b.index, &volume, &OnDone, &done)
            : pa_context_set_source_volume_by_index(connection_->context(), b.index, &volume, &OnDone, &done);
    if (!connection_->Wait(op) || !done.success) {
      // Without this, someone else's change to the same value within the window would be taken for
      // the worker's and not reported.
      b.own.reset();
      return base::Fail(PulseErrorText(connection_->LastError()));
    }
    return base::Done{};
  }

  void SetMetering(bool on) override {
    PulseConnection::Lock lock(*connection_);
    // Remembered so that Bind can open a meter for a device bound later.
    metering_ = on;
    for (Binding& b : bindings_) on ? OpenMeter(b) : CloseMeter(b);
  }

  std::optional<float> Peak(DeviceKind kind) override {
    PulseConnection::Lock lock(*connection_);
    const Binding& b = bindings_[Slot(kind)];
    // No reading until the stream is ready; from then on the peak is 0 until the first data
    // arrives.
    if (!b.meter || pa_stream_get_state(b.meter) != PA_STREAM_READY) return std::nullopt;
    return b.peak;
  }

 private:
  // What SetVolume asked for and when, so that Observe can recognise the resulting notification.
  struct Own {
    pa_volume_t max;
    int mute;
    base::Instant at;
  };
  struct Binding {
    bool bound = false;
    std::uint32_t index = PA_INVALID_INDEX;  // invalid once the connection it came from is gone
    std::string meter_source;                // the source itself, or the sink's monitor
    pa_cvolume volume{};                     // last seen
    int mute = 0;                            // last seen
    std::optional<Own> own;                  // the value the worker set last
    pa_stream* meter = nullptr;
    float peak = 0.0f;
  };
  // Result of one device listing, filled on the loop thread while Bind waits. The strings are
  // copied because PulseAudio's info is only valid during the callback.
  struct Search {
    std::uint64_t id = 0;
    bool found = false;
    bool failed = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string meter_source;
    pa_cvolume volume{};
    int mute = 0;
    void Found(std::uint32_t i, std::string source, const pa_cvolume& v, int m) {
      found = true;
      index = i;
      meter_source = std::move(source);
      volume = v;
      mute = m;
    }
  };
  // Starts as false, so a request that was never sent or was cancelled counts as failed.
  struct Completion {
    bool success = false;
  };

  // Called once per sink with eol 0, then once more with a positive eol at the end or a negative
  // one on error. The first usable match wins.
  static void OnSinkListed(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* s = static_cast<Search*>(data);
    if (eol < 0) s->failed = true;
    if (eol != 0 || !info || s->found || !SinkUsable(*info)) return;
    // A name that yields no id compares unequal to every id, so it is skipped.
    if (DeviceIdOfName(info->name) != s->id) return;
    s->Found(info->index, info->monitor_source_name ? info->monitor_source_name : "", info->volume, info->mute);
  }

  static void OnSourceListed(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* s = static_cast<Search*>(data);
    if (eol < 0) s->failed = true;
    if (eol != 0 || !info || s->found || IsMonitor(*info) || !SourceUsable(*info)) return;
    if (DeviceIdOfName(info->name) != s->id) return;
    s->Found(info->index, info->name, info->volume, info->mute);
  }

  static void OnDone(pa_context*, int success, void* data) { static_cast<Completion*>(data)->success = success != 0; }

  // A new connection invalidates every binding of the old one: they stay,
  // gone, until their kind is bound again.
  base::Status EnsureConnected() {
    if (connection_->Ready()) return base::Done{};
    // Streams are closed while their context still exists, and the indexes are voided because a
    // new server may give the same number to another device.
    for (Binding& b : bindings_) {
      CloseMeter(b);
      b.index = PA_INVALID_INDEX;
    }
    return connection_->Connect(
        "Quillmere device volume", static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        [this](pa_subscription_event_type_t type, std::uint32_t index) { OnEvent(type, index); });
  }

  // On the loop thread: a change of a bound device is read back and compared.
  void OnEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    pa_context* c = connection_->context();
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && Watched(DeviceKind::Speaker, index)) {
      // The event carries only an index, so the values are requested and arrive later in
      // OnSinkChanged. Waiting for them here would block the loop thread that delivers them.
      // Releasing the operation does not cancel it.
      if (pa_operation* op = pa_context_get_sink_info_by_index(c, index, &OnSinkChanged, this)) pa_operation_unref(op);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && Watched(DeviceKind::Mic, index)) {
      if (pa_operation* op = pa_context_get_source_info_by_index(c, index, &OnSourceChanged, this)) pa_operation_unref(op);
    }
  }

  bool Watched(DeviceKind kind, std::uint32_t index) const {
    const Binding& b = bindings_[Slot(kind)];
    return b.bound && b.index != PA_INVALID_INDEX && b.index == index;
  }

  static void OnSinkChanged(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol == 0 && info) static_cast<PulseEndpoints*>(self)->Observe(DeviceKind::Speaker, info->index, info->volume, info->mute);
  }
  static void OnSourceChanged(pa_context*, const pa_source_info* info, int eol, void* self) {
    if (eol == 0 && info) static_cast<PulseEndpoints*>(self)->Observe(DeviceKind::Mic, info->index, info->volume, info->mute);
  }

  void Observe(DeviceKind kind, std::uint32_t index, const pa_cvolume& volume, int mute) {
    // Checked again because the device may have been unbound or rebound between the request and
    // this reply.
    if (!Watched(kind, index)) return;
    Binding& b = bindings_[Slot(kind)];
    // Change events also come for other properties; only a new volume or mute state goes further.
    if (pa_cvolume_equal(&volume, &b.volume) && mute == b.mute) return;
    b.volume = volume;
    b.mute = mute;
    if (b.own) {
      const bool fresh = base::GetClock().Now() - b.own->at <= kOwnChangeWindow;
      const bool same = b.own->max == pa_cvolume_max(&volume) && b.own->mute == mute;
      // A matching notification within the window is swallowed and uses up the mark. An expired
      // mark is removed and the change reported. A different value within the window is reported
      // too, but the mark stays for the worker's own notification still to come.
      if (!fresh || same) {
        b.own.reset();
        if (fresh) return;
      }
    }
    base::Json payload = base::Json::object();
    payload["kind"] = std::string(KindText(kind));
    payload["volume"] = static_cast<double>(VolumePercent(ScalarOf(volume)));
    app_.Emit("device-volume-changed", payload);
  }

  // Does nothing when a meter is already open or the binding cannot have one, so SetMetering and
  // Bind may call it freely. A failure leaves the meter null, and Peak then has no reading.
  void OpenMeter(Binding& b) {
    if (b.meter || !b.bound || b.index == PA_INVALID_INDEX || b.meter_source.empty() || !connection_->Ready()) return;
    // One float channel at 25 samples a second; with peak detection each sample is the peak of its
    // 40 ms.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 25, 1};
    pa_stream* s = pa_stream_new(connection_->context(), "Peak meter", &spec, nullptr);
    if (!s) return;
    // The callback keeps this address, which holds because bindings_ is a fixed array that is
    // assigned in place.
    pa_stream_set_read_callback(s, &OnMeterData, &b);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for fragments of a single sample, so each peak is delivered as it is made; the fields
    // set to -1 leave the choice to the server.
    attr.fragsize = sizeof(float);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, b.meter_source.c_str(), &attr, flags) < 0) {
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      return;
    }
    b.meter = s;
    b.peak = 0.0f;
  }

  static void CloseMeter(Binding& b) {
    if (!b.meter) return;
    // Detached first so that no late data reaches a binding that is being reset.
    pa_stream_set_read_callback(b.meter, nullptr, nullptr);
    pa_stream_disconnect(b.meter);
    pa_stream_unref(b.meter);
    b.meter = nullptr;
  }

  // On the loop thread: the newest chunk's peak is the meter's reading.
  static void OnMeterData(pa_stream* s, std::size_t, void* data) {
    auto* b = static_cast<Binding*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      // Size 0 means that the buffer is empty, and nothing may be dropped then.
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      // Null data with a size is a gap in the recording: the peak stays, but the gap must still be
      // dropped or the loop would not advance.
      if (bytes) {
        const auto* samples = static_cast<const float*>(bytes);
        float peak = 0.0f;
        for (std::size_t i = 0; i < size / sizeof(float); ++i) peak = std::max(peak, std::fabs(samples[i]));
        if (size >= sizeof(float)) b->peak = peak;
      }
      pa_stream_drop(s);
    }
  }

  services::AppHandle& app_;
  std::unique_ptr<PulseConnection> connection_;
  Binding bindings_[2];
  bool metering_ = false;
};

}  // namespace

// Only the loop thread is started here; the server is first contacted by Bind, so an unreachable
// one shows up there.
base::Result<std::unique_ptr<Endpoints>> MakePulseEndpoints(services::AppHandle& app) {
  auto connection = PulseConnection::Start("dev-volume-pa");
  if (!connection) return base::Fail(connection.error());
  std::unique_ptr<Endpoints> endpoints = std::make_unique<PulseEndpoints>(app, std::move(connection.value()));
  return endpoints;
}

}  // namespace qm::shell::devices
