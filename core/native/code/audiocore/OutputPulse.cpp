// Sound-server output: not part of this build step yet.
#include "audiocore/CoreObjects.h"

namespace qmaudio::detail {

std::unique_ptr<OutputBackend> makePulseOutput(Result* result) {
  *result = Result::ErrOutputInit;
  return nullptr;
}

}  // namespace qmaudio::detail
