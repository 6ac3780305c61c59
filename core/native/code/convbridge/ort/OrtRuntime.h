// ONNX Runtime, loaded at run time: libonnxruntime.so from the executable's
// folder (platform::DynamicLibrary), API table version 19 only, and small owners of the
// runtime's objects (environment, session options, sessions, tensors).
//
// Control code: loading the library and creating environments, options and
// sessions read files, allocate and take the runtime's locks; never do it on
// an audio thread. Session::Run allocates its outputs; callers that must not
// allocate keep it off the audio thread. Failures are reported as
// qm::ort::Error (a std::runtime_error carrying the runtime's text), never by
// a crash: a missing library or API table is an error text too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "onnxruntime_c_api.h"
#include "platform/DynamicLibrary.h"

namespace qm::ort {

// The API table version this code is written against.
inline constexpr std::uint32_t kApiVersion = 19;

namespace detail {
// Members of OrtApi stand in the order they were added; everything from
// CreateLoraAdapter on came after version 19.
template <std::size_t Offset>
constexpr void RequireApi19() {
  static_assert(Offset < offsetof(OrtApi, CreateLoraAdapter),
                "this OrtApi member is newer than API version 19");
}
}  // namespace detail

// Reads a member of the API table, refusing at compile time any member that
// API version 19 does not have.
#define QM_ORT_FN(api, member) \
  (::qm::ort::detail::RequireApi19<offsetof(OrtApi, member)>(), (api)->member)

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One loaded runtime library and its API table.
class Runtime {
 public:
  // Loads the library at `library_path` and asks it for API version 19.
  // Never throws; ok() tells whether the table is there, error() why not.
  explicit Runtime(const std::string& library_path);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime: "<executable folder>/libonnxruntime.so", loaded
  // on first use and kept loaded until the process ends.
  static Runtime& Default();
  // Where Default() loads the library from.
  static std::string DefaultLibraryPath();

  bool ok() const noexcept { return api_ != nullptr; }
  const std::string& error() const noexcept { return error_; }
  const std::string& path() const noexcept { return path_; }
  // Runtime's version text ("1.29.0"), empty when not loaded.
  const std::string& version() const noexcept { return version_; }
  // The API table; throws Error with error() when the load failed.
  const OrtApi* api() const;

 private:
  platform::DynamicLibrary library_;
  const OrtApi* api_ = nullptr;
  std::string path_;
  std::string error_;
  std::string version_;
};

// Throws Error with the status's message when `status` is not null (and
// releases it).
void ThrowOnError(const OrtApi* api, OrtStatus* status);

// Execution provider request of a caller (0 CPU, 1 DirectML with an adapter
// number). Only the CPU exists here: any other request is logged on standard
// error and served on the CPU. Returns the provider that serves (always 0).
int ServeProvider(int provider, int device);

class Env {
 public:
  Env(Runtime& runtime, OrtLoggingLevel level, const char* log_id);
  // The runtime's messages of `level` and above go to `logger` (with
  // `param`), which must stay callable while the environment lives.
  Env(Runtime& runtime, OrtLoggingFunction logger, void* param, OrtLoggingLevel level,
      const char* log_id);
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  OrtEnv* get() const noexcept { return env_; }
  const OrtApi* api() const noexcept { return api_; }

 private:
  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
};

class SessionOptions {
 public:
  explicit SessionOptions(Runtime& runtime);
  ~SessionOptions();
  SessionOptions(const SessionOptions&) = delete;
  SessionOptions& operator=(const SessionOptions&) = delete;
  void SetThreads(int intra_op, int inter_op);
  void SetOptimization(GraphOptimizationLevel level);
  OrtSessionOptions* get() const noexcept { return options_; }

 private:
  const OrtApi* api_;
  OrtSessionOptions* options_ = nullptr;
};

// An owned OrtValue.
class Value {
 public:
  Value() = default;
  Value(const OrtApi* api, OrtValue* value) noexcept : api_(api), value_(value) {}
  ~Value();
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  OrtValue* get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  std::vector<std::int64_t> Shape() const;
  // Element count: the product of the dimensions.
  std::size_t ElementCount() const;
  ONNXTensorElementDataType ElementType() const;
  // The tensor's floats, copied out completely; throws unless it is float.
  std::vector<float> CopyFloats() const;

 private:
  void Reset() noexcept;
  const OrtApi* api_ = nullptr;
  OrtValue* value_ = nullptr;
};

// CPU memory description (arena allocator, default memory type) for tensors
// over caller-owned buffers.
class CpuMemory {
 public:
  explicit CpuMemory(Runtime& runtime);
  ~CpuMemory();
  CpuMemory(const CpuMemory&) = delete;
  CpuMemory& operator=(const CpuMemory&) = delete;
  OrtMemoryInfo* get() const noexcept { return info_; }

  // A float tensor over `data` (not copied: the buffer must outlive the
  // value). `count` must equal the product of `shape`.
  Value FloatTensor(float* data, std::size_t count, const std::vector<std::int64_t>& shape) const;
  Value Int64Tensor(std::int64_t* data, std::size_t count,
                    const std::vector<std::int64_t>& shape) const;

 private:
  const OrtApi* api_;
  OrtMemoryInfo* info_ = nullptr;
};

class Session {
 public:
  // Builds a session from model bytes in memory. The environment must outlive
  // the session.
  Session(Env& env, const SessionOptions& options, const void* bytes, std::size_t size);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const noexcept { return input_names_; }
  const std::vector<std::string>& output_names() const noexcept { return output_names_; }

  // Runs with the inputs bound to the model's inputs by position and fetches
  // every output, in the model's output order.
  std::vector<Value> Run(const std::vector<const OrtValue*>& inputs);

 private:
  const OrtApi* api_;
  OrtSession* session_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace qm::ort
