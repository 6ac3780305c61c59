/*
 * Loads the ONNX Runtime library while the program runs and wraps its C interface in owning C++
 * types. Runtime finds the function table; the environment, options, memory and session types take
 * their copy of the table pointer from it, directly or through Env, and release their handle in
 * the destructor. Failed calls come back as a status that ThrowOnError turns into an Error. A
 * caller builds an Env and SessionOptions, opens a Session from model bytes, wraps its data with
 * CpuMemory, and gets Values back from Run.
 */
#include "convbridge/ort/OrtRuntime.h"

#include <cstdio>
#include <utility>

#include "platform/Paths.h"

namespace qm::ort {

namespace {
constexpr const char* kLibraryName = "libonnxruntime.so";
using GetApiBaseFn = const OrtApiBase* (*)();
}  // namespace

// Does not throw for a library that cannot be used: each failed step stores its reason in error_
// and leaves api_ null, and api() throws that text when the table is first needed. A program can
// thus start without the library.
Runtime::Runtime(const std::string& library_path) : path_(library_path) {
  // Only an absolute path is accepted. The empty string that DefaultLibraryPath returns for an
  // unknown folder ends here too, and so gets this message.
  if (library_path.empty() || library_path.front() != '/') {
    error_ = std::string("ONNX Runtime: the folder of ") + kLibraryName + " is unknown";
    return;
  }
  if (!library_.Load(library_path)) {
    error_ = "ONNX Runtime: cannot load " + library_path + ": " + library_.Error();
    return;
  }
  auto get_base = library_.Function<GetApiBaseFn>("OrtGetApiBase");
  if (!get_base) {
    error_ = "ONNX Runtime: " + library_path + " has no OrtGetApiBase";
    return;
  }
  const OrtApiBase* base = get_base();
  if (!base || !base->GetApi) {
    error_ = "ONNX Runtime: " + library_path + " returned no API base";
    return;
  }
  // Read before the table is requested, so that the message for a refused API version can name the
  // library's own version.
  if (base->GetVersionString) {
    const char* v = base->GetVersionString();
    version_ = v ? v : "";
  }
  // The library returns null when it does not support the requested version, as an older release
  // does with a newer number.
  api_ = base->GetApi(kApiVersion);
  if (!api_) {
    error_ = "ONNX Runtime " + (version_.empty() ? std::string("(unknown version)") : version_) +
             " at " + library_path + " does not provide API version " +
             std::to_string(kApiVersion);
  }
}

Runtime::~Runtime() = default;

std::string Runtime::DefaultLibraryPath() {
  const std::string dir = platform::ExecutableDir();
  if (dir.empty()) return std::string();
  return platform::JoinPath(dir, kLibraryName);
}

// The static local is built once, on the first call, even with several threads calling. A failed
// load is therefore kept as well: later calls get the same Runtime and the same error.
Runtime& Runtime::Default() {
  // Never destroyed: sessions may be released during static destruction.
  static Runtime* runtime = new Runtime(DefaultLibraryPath());
  return *runtime;
}

const OrtApi* Runtime::api() const {
  if (!api_) throw Error(error_);
  return api_;
}

// A null status means success. The text belongs to the status, so it is copied before the release,
// and the release comes before the throw so that the status does not leak.
void ThrowOnError(const OrtApi* api, OrtStatus* status) {
  if (!status) return;
  const char* text = QM_ORT_FN(api, GetErrorMessage)(status);
  std::string message = text ? text : "ONNX Runtime error";
  QM_ORT_FN(api, ReleaseStatus)(status);
  throw Error(message);
}

// The result is 0, the CPU, for whatever is asked; another provider only adds a notice on stderr,
// so a setting made for other hardware still runs.
int ServeProvider(int provider, int device) {
  if (provider != 0) {
    std::fprintf(stderr,
                 "ONNX Runtime: execution provider %d (device %d) is not available here; "
                 "running on the CPU\n",
                 provider, device);
  }
  return 0;
}

// ---- Env ----

Env::Env(Runtime& runtime, OrtLoggingLevel level, const char* log_id) : api_(runtime.api()) {
  // When runtime.api() or this call throws, the destructor does not run; no environment exists
  // then, so there is nothing to release.
  ThrowOnError(api_, QM_ORT_FN(api_, CreateEnv)(level, log_id, &env_));
}

Env::Env(Runtime& runtime, OrtLoggingFunction logger, void* param, OrtLoggingLevel level,
         const char* log_id)
    : api_(runtime.api()) {
  ThrowOnError(api_, QM_ORT_FN(api_, CreateEnvWithCustomLogger)(logger, param, level, log_id, &env_));
}

Env::~Env() {
  if (env_) QM_ORT_FN(api_, ReleaseEnv)(env_);
}

// ---- SessionOptions ----

SessionOptions::SessionOptions(Runtime& runtime) : api_(runtime.api()) {
  ThrowOnError(api_, QM_ORT_FN(api_, CreateSessionOptions)(&options_));
}

SessionOptions::~SessionOptions() {
  if (options_) QM_ORT_FN(api_, ReleaseSessionOptions)(options_);
}

// The two counts are set by separate calls, so an error in the second leaves the first in force.
// ONNX Runtime takes 0 as a request for its own default.
void SessionOptions::SetThreads(int intra_op, int inter_op) {
  ThrowOnError(api_, QM_ORT_FN(api_, SetIntraOpNumThreads)(options_, intra_op));
  ThrowOnError(api_, QM_ORT_FN(api_, SetInterOpNumThreads)(options_, inter_op));
}

void SessionOptions::SetOptimization(GraphOptimizationLevel level) {
  ThrowOnError(api_, QM_ORT_FN(api_, SetSessionGraphOptimizationLevel)(options_, level));
}

// ---- Value ----

Value::~Value() { Reset(); }

// Clearing the pointer makes a second call harmless, so assignment and the destructor can both use
// it. An empty or moved-from Value releases nothing.
void Value::Reset() noexcept {
  if (value_) QM_ORT_FN(api_, ReleaseValue)(value_);
  value_ = nullptr;
}

// The source is left with a null handle, so exactly one of the two objects releases the tensor.
Value::Value(Value&& other) noexcept
    : api_(other.api_), value_(std::exchange(other.value_, nullptr)) {}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a self-assignment would release the tensor and leave the object empty. The
  // old handle goes first, while api_ is still the table it came from.
  if (this != &other) {
    Reset();
    api_ = other.api_;
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

namespace {
// Holds the type and shape record for one query and frees it even when a later call in that query
// throws. An empty Value is refused here, before the library sees a null pointer, which covers
// Shape, ElementCount and ElementType alike.
struct ShapeInfo {
  const OrtApi* api;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ShapeInfo(const OrtApi* a, const OrtValue* v) : api(a) {
    if (!v) throw Error("ONNX Runtime: empty value");
    ThrowOnError(api, QM_ORT_FN(api, GetTensorTypeAndShape)(v, &info));
  }
  ~ShapeInfo() {
    if (info) QM_ORT_FN(api, ReleaseTensorTypeAndShapeInfo)(info);
  }
  ShapeInfo(const ShapeInfo&) = delete;
  ShapeInfo& operator=(const ShapeInfo&) = delete;
};
}  // namespace

std::vector<std::int64_t> Value::Shape() const {
  ShapeInfo s(api_, value_);
  size_t n = 0;
  ThrowOnError(api_, QM_ORT_FN(api_, GetDimensionsCount)(s.info, &n));
  std::vector<std::int64_t> dims(n);
  // A scalar has no dimensions: the call is skipped and the result is an empty vector, while
  // ElementCount gives 1 for it.
  if (n) ThrowOnError(api_, QM_ORT_FN(api_, GetDimensions)(s.info, dims.data(), n));
  return dims;
}

std::size_t Value::ElementCount() const {
  ShapeInfo s(api_, value_);
  size_t n = 0;
  ThrowOnError(api_, QM_ORT_FN(api_, GetTensorShapeElementCount)(s.info, &n));
  return n;
}

ONNXTensorElementDataType Value::ElementType() const {
  ShapeInfo s(api_, value_);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  ThrowOnError(api_, QM_ORT_FN(api_, GetTensorElementType)(s.info, &type));
  return type;
}

// The type is checked first because the data pointer is untyped and other elements would be
// misread as floats; that check also rejects an empty Value. The result is a copy, so it may
// outlive the tensor.
std::vector<float> Value::CopyFloats() const {
  if (ElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw Error("ONNX Runtime: output is not a float tensor");
  const std::size_t n = ElementCount();
  void* data = nullptr;
  ThrowOnError(api_, QM_ORT_FN(api_, GetTensorMutableData)(value_, &data));
  const float* f = static_cast<const float*>(data);
  return std::vector<float>(f, f + n);
}

// ---- CpuMemory ----

CpuMemory::CpuMemory(Runtime& runtime) : api_(runtime.api()) {
  ThrowOnError(api_, QM_ORT_FN(api_, CreateCpuMemoryInfo)(OrtArenaAllocator, OrtMemTypeDefault,
                                                           &info_));
}

CpuMemory::~CpuMemory() {
  if (info_) QM_ORT_FN(api_, ReleaseMemoryInfo)(info_);
}

namespace {
// An empty shape gives 1, the size of a scalar; {2, 3} gives 6, and a 0 makes the product 0.
// Negative dimensions are refused before the cast, which would turn -1 into a huge count.
std::size_t ShapeProduct(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) throw Error("ONNX Runtime: negative tensor dimension");
    n *= static_cast<std::size_t>(d);
  }
  return n;
}
}  // namespace

// The tensor uses the caller's memory and copies nothing, so data must stay alive and in place as
// long as the Value is in use. The count must equal the product of the shape, or the library would
// be told of a size the buffer may not have.
Value CpuMemory::FloatTensor(float* data, std::size_t count,
                             const std::vector<std::int64_t>& shape) const {
  if (ShapeProduct(shape) != count) throw Error("ONNX Runtime: tensor size does not match its shape");
  OrtValue* v = nullptr;
  ThrowOnError(api_, QM_ORT_FN(api_, CreateTensorWithDataAsOrtValue)(
                         info_, data, count * sizeof(float), shape.data(), shape.size(),
                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
  return Value(api_, v);
}

Value CpuMemory::Int64Tensor(std::int64_t* data, std::size_t count,
                             const std::vector<std::int64_t>& shape) const {
  if (ShapeProduct(shape) != count) throw Error("ONNX Runtime: tensor size does not match its shape");
  OrtValue* v = nullptr;
  // The library wants the length in bytes: 3 elements are passed as 24. As with floats, the memory
  // stays the caller's.
  ThrowOnError(api_, QM_ORT_FN(api_, CreateTensorWithDataAsOrtValue)(
                         info_, data, count * sizeof(std::int64_t), shape.data(), shape.size(),
                         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
  return Value(api_, v);
}

// ---- Session ----

namespace {
// Names are collected by index, so their order is the model's own, and Run relies on that order
// for both inputs and outputs.
std::vector<std::string> ReadNames(const OrtApi* api, OrtSession* session, bool inputs) {
  size_t count = 0;
  ThrowOnError(api, inputs ? QM_ORT_FN(api, SessionGetInputCount)(session, &count)
                           : QM_ORT_FN(api, SessionGetOutputCount)(session, &count));
  OrtAllocator* allocator = nullptr;
  ThrowOnError(api, QM_ORT_FN(api, GetAllocatorWithDefaultOptions)(&allocator));
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    ThrowOnError(api, inputs ? QM_ORT_FN(api, SessionGetInputName)(session, i, allocator, &name)
                             : QM_ORT_FN(api, SessionGetOutputName)(session, i, allocator, &name));
    names.emplace_back(name ? name : "");
    // Each name was allocated by the library, so it goes back to the same allocator once the
    // string has its copy.
    if (name) ThrowOnError(api, QM_ORT_FN(api, AllocatorFree)(allocator, name));
  }
  return names;
}
}  // namespace

Session::Session(Env& env, const SessionOptions& options, const void* bytes, std::size_t size)
    : api_(env.api()) {
  ThrowOnError(api_, QM_ORT_FN(api_, CreateSessionFromArray)(env.get(), bytes, size,
                                                              options.get(), &session_));
  // A constructor that throws does not get its destructor run, so the open session has to be
  // released here if reading the names fails.
  try {
    input_names_ = ReadNames(api_, session_, true);
    output_names_ = ReadNames(api_, session_, false);
  } catch (...) {
    QM_ORT_FN(api_, ReleaseSession)(session_);
    session_ = nullptr;
    throw;
  }
}

Session::~Session() {
  if (session_) QM_ORT_FN(api_, ReleaseSession)(session_);
}

// Inputs are matched to names by position, so the caller must pass them in the model's order.
std::vector<Value> Session::Run(const std::vector<const OrtValue*>& inputs) {
  // The library receives one length for both the name and the value array; with unequal sizes it
  // would read past the end of the shorter one.
  if (inputs.size() != input_names_.size()) {
    throw Error("ONNX Runtime: the model takes " + std::to_string(input_names_.size()) +
                " inputs, " + std::to_string(inputs.size()) + " given");
  }
  std::vector<const char*> in_names;
  for (const auto& n : input_names_) in_names.push_back(n.c_str());
  std::vector<const char*> out_names;
  for (const auto& n : output_names_) out_names.push_back(n.c_str());
  // Null entries ask the library to allocate the outputs itself.
  std::vector<OrtValue*> outputs(out_names.size(), nullptr);
  OrtStatus* status = QM_ORT_FN(api_, Run)(session_, nullptr, in_names.data(), inputs.data(),
                                           inputs.size(), out_names.data(), out_names.size(),
                                           outputs.data());
  // The outputs are wrapped before the status is examined, so that those already made are released
  // if the run failed. Entries that are still null become empty Values, which release nothing.
  std::vector<Value> result;
  result.reserve(outputs.size());
  for (OrtValue* v : outputs) result.emplace_back(api_, v);  // owned even on failure
  ThrowOnError(api_, status);
  return result;
}

}  // namespace qm::ort
