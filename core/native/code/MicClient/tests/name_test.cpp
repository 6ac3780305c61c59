// Which record drivers the engine takes for its own virtual microphone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "micclient/VirtualMicName.h"

namespace qm::micclient {
namespace {

TEST(VirtualMicName, Table) {
  const std::string long259(259, 'x');
  struct Case {
    const char* env;  // null: unset
    const char* name;
    bool own;
  } cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "Microphone (Quillmere Virtual Device)", true},
      {nullptr, "MICROPHONE (QUILLMERE VIRTUAL DEVICE)", true},
      {nullptr, "Line (Orvena Virtual Cable 2)", true},
      {nullptr, "Quillmere Virtual Device", false},  // without the brackets
      {nullptr, "Monitor of Microphone (Quillmere Virtual Device) [loopback]", true},
      {nullptr, "Test Microphone", false},
      {nullptr, "", false},
      {"", "Microphone (Quillmere Virtual Device)", true},      // empty: the default rule
      {"My Mic", "USB (My Mic) 2", true},                      // contained, byte for byte
      {"My Mic", "usb (my mic)", false},                       // case-sensitive
      {"My Mic", "Microphone (Quillmere Virtual Device)", true},  // otherwise the default rule
      {"My Mic", nullptr, false},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("QUILLMERE_DESK_VIRTUAL_MIC_NAME", c.env, 1);
    } else {
      unsetenv("QUILLMERE_DESK_VIRTUAL_MIC_NAME");
    }
    EXPECT_EQ(IsOwnVirtualMicName(c.name), c.own) << (c.env ? c.env : "(unset)") << " / "
                                                  << (c.name ? c.name : "(null)");
  }

  // Only the variable's first 259 bytes count.
  setenv("QUILLMERE_DESK_VIRTUAL_MIC_NAME", (long259 + "TAIL").c_str(), 1);
  EXPECT_TRUE(IsOwnVirtualMicName(("[" + long259 + "]").c_str()));
  EXPECT_FALSE(IsOwnVirtualMicName(long259.substr(1).c_str()));
  unsetenv("QUILLMERE_DESK_VIRTUAL_MIC_NAME");
}

}  // namespace
}  // namespace qm::micclient
