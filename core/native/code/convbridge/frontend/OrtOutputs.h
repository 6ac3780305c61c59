// Checked access to the float data of a model output, for the front-end
// models (sessions of ort::Runtime::Default()). Control code, like the runs
// that produce the outputs.
#pragma once

#include <cstddef>
#include <string>

#include "convbridge/ort/OrtRuntime.h"

namespace qm::convbridge::frontend_detail {

// The output's floats and their count; throws ort::Error naming `what`
// unless the value is a float tensor.
inline const float* FloatData(const ort::Value& value, std::size_t* count, const char* what) {
  if (!value) throw ort::Error(std::string("model output ") + what + " is missing");
  if (value.ElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw ort::Error(std::string("model output ") + what + " is not a float tensor");
  }
  *count = value.ElementCount();
  const OrtApi* api = ort::Runtime::Default().api();
  void* data = nullptr;
  ort::ThrowOnError(api, QM_ORT_FN(api, GetTensorMutableData)(value.get(), &data));
  if (!data && *count > 0) throw ort::Error(std::string("model output ") + what + " has no data");
  return static_cast<const float*>(data);
}

// As FloatData, and the tensor must hold exactly `expected` floats.
inline const float* CheckedFloats(const ort::Value& value, std::size_t expected, const char* what) {
  std::size_t count = 0;
  const float* data = FloatData(value, &count, what);
  if (count != expected) {
    throw ort::Error(std::string("model output ") + what + " has " + std::to_string(count) +
                     " values, " + std::to_string(expected) + " expected");
  }
  return data;
}

}  // namespace qm::convbridge::frontend_detail
