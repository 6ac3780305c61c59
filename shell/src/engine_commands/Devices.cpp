/*
 * Lists the engine's speakers and microphones, reads its virtual microphone and selects devices,
 * turning the replies into plain structs or JSON. The list calls come in two forms: the Start
 * functions return at once and hand the result to a callback, and the others wrap them in a future
 * through Pending. Reading the virtual microphone and selecting a device block until the engine
 * answers. A failed call is passed on as its error, while the reply's code travels inside a
 * successful result.
 */
#include <memory>
#include <utility>

#include "rudadazo.grpc.pb.h"
#include "shell/base/Utf8.h"
#include "shell/engine/Client.h"
#include "shell/engine_commands/CallUnary.h"
#include "shell/engine_commands/Realtime.h"

namespace qm::shell::engine::devices {
namespace {

using Async = rudadazo::fmod::StubInterface::async_interface;

// An empty is_virtual_mic keeps all devices. `done` runs on the library's thread, or on the
// caller's before this returns when there is no connection.
void StartList(std::string_view method, CallbackMethod<rudadazo::DeviceQuery2, rudadazo::DeviceList2> call,
               VirtualMicName is_virtual_mic, ListDone done) {
  StartUnary<rudadazo::DeviceQuery2, rudadazo::DeviceList2>(
      method, call, [] { return rudadazo::DeviceQuery2(); },
      [is_virtual_mic = std::move(is_virtual_mic),
       done = std::move(done)](base::Result<EngineReply<rudadazo::DeviceList2>> answer) {
        if (!answer) {
          done(base::Fail(answer.error()));
          return;
        }
        DeviceListResult list{answer.value().endpoint, answer.value().reply.code(), {}};
        for (const auto& device : answer.value().reply.devices()) {
          // The function is tested first because calling an empty std::function throws.
          if (is_virtual_mic && is_virtual_mic(device.name())) continue;
          list.devices.push_back({device.id(), device.name()});
        }
        done(std::move(list));
      });
}

// The promise is shared because a std::function must be copyable and a promise is not. If `start`
// fails at once, the returned future is already filled.
std::future<base::Result<DeviceListResult>> Pending(const std::function<void(ListDone)>& start) {
  auto promise = std::make_shared<std::promise<base::Result<DeviceListResult>>>();
  auto future = promise->get_future();
  start([promise](base::Result<DeviceListResult> result) { promise->set_value(std::move(result)); });
  return future;
}

base::Result<base::Json> Select(std::string_view method,
                                EngineMethod<rudadazo::DeviceSelectRequest2, rudadazo::CommandReply2> call,
                                std::string id) {
  rudadazo::DeviceSelectRequest2 request;
  request.set_id(std::move(id));
  return CallEngineResult(method, call, request);
}

}  // namespace

base::Json DeviceJson(const EngineDeviceInfo& device) {
  base::Json json = base::Json::object();
  json["id"] = base::JsonText(device.id);
  json["name"] = base::JsonText(device.name);
  return json;
}

base::Json DeviceListJson(const DeviceListResult& list) {
  base::Json devices = base::Json::array();
  for (const auto& device : list.devices) devices.push_back(DeviceJson(device));
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(list.endpoint);
  json["code"] = list.code;
  // A fixed value, not a measured size.
  json["rawBytes"] = 0;
  json["devices"] = std::move(devices);
  return json;
}

void StartGetSpeakers2(ListDone done) {
  StartList("GetSpeakers2", &Async::GetSpeakers2, nullptr, std::move(done));
}

void StartGetMicphones2(VirtualMicName is_virtual_mic, ListDone done) {
  StartList("GetMicphones2", &Async::GetMicphones2, std::move(is_virtual_mic), std::move(done));
}

std::future<base::Result<DeviceListResult>> GetSpeakers2() {
  return Pending([](ListDone done) { StartGetSpeakers2(std::move(done)); });
}

std::future<base::Result<DeviceListResult>> GetMicphones2(VirtualMicName is_virtual_mic) {
  // Capturing by reference is enough: Pending runs this lambda before it returns, and
  // StartGetMicphones2 takes its own copy for the later callback.
  return Pending([&is_virtual_mic](ListDone done) { StartGetMicphones2(is_virtual_mic, std::move(done)); });
}

base::Result<base::Json> GetVirtualMicphone() {
  auto answer = CallUnary<rudadazo::DeviceQuery2, rudadazo::DeviceList2>(
      "GetVirtualMicphone2", &Async::GetVirtualMicphone2, [] { return rudadazo::DeviceQuery2(); });
  if (!answer) return base::Fail(answer.error());
  const auto& reply = answer.value().reply;
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(answer.value().endpoint);
  json["code"] = reply.code();
  json["rawBytes"] = 0;
  // Only the first device is reported. An empty list gives a null device and is not an error.
  json["device"] = reply.devices().empty()
                       ? base::Json(nullptr)
                       : DeviceJson({reply.devices(0).id(), reply.devices(0).name()});
  return json;
}

base::Result<base::Json> SetSpeaker(std::string device_id) {
  return Select("SetSpeaker2", &rudadazo::fmod::Stub::SetSpeaker2, std::move(device_id));
}

base::Result<base::Json> SetMicphone(std::string device_id) {
  return Select("SetMicphone2", &rudadazo::fmod::Stub::SetMicphone2, std::move(device_id));
}

}  // namespace qm::shell::engine::devices
