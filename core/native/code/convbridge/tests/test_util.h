// Helpers shared by the bridge's tests: whole-file reads and writes, and
// the scratch folder.
#pragma once

#include "testkit/ScratchDir.h"

namespace qm::test {

using qm::testkit::ReadFile;
using qm::testkit::WriteFile;

}  // namespace qm::test
