/*
 * Checks the two helpers that prepare a service launch, without starting a process: editing an ini
 * text or file, and reading a port from an environment variable. Both tests run tables of inputs
 * and expected results, so a new edge case is one more row. The ini test also writes a real file
 * in a scratch directory.
 */
#include "BootIni.h"
#include "VstServiceConnection.h"

#include "testkit/ScratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qm::vstproxy;

TEST(BootIni, SetsKeysOfOneSectionAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> keys = {{"ctrl_ip", "127.0.0.1"}, {"ctrl_port", "11034"}};
  struct Case {
    const char* what;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"new file", "", "[ser]\nctrl_ip=127.0.0.1\nctrl_port=11034\n"},
      {"values replaced, case ignored, others kept", "[other]\na=1\n[SER]\nCtrl_Port = 1\nx=y\n",
       "[other]\na=1\n[SER]\nctrl_port=11034\nx=y\nctrl_ip=127.0.0.1\n"},
      {"missing keys at the end of their section", "[ser]\nx=1\n\n[next]\nb=2\n",
       "[ser]\nx=1\nctrl_ip=127.0.0.1\nctrl_port=11034\n\n[next]\nb=2\n"},
      {"missing section appended", "[a]\nk=v", "[a]\nk=v\n\n[ser]\nctrl_ip=127.0.0.1\nctrl_port=11034\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetIniKeys(c.before, "ser", keys), c.after) << c.what;

  qm::testkit::ScratchDir dir("qm-ini");
  const std::string path = dir.File("vst_boot_para.ini");
  ASSERT_TRUE(WriteIniKeys(path, "ser", keys));
  // The second write updates one key of the existing file, so ctrl_ip has to survive it.
  ASSERT_TRUE(WriteIniKeys(path, "ser", {{"ctrl_port", "9"}}));
  EXPECT_EQ(qm::testkit::ReadFile(path), "[ser]\nctrl_ip=127.0.0.1\nctrl_port=9\n");
  // The directory named missing was not created, so the file cannot be opened and the call has to
  // report it.
  EXPECT_FALSE(WriteIniKeys(dir.File("missing/x.ini"), "ser", keys));
}

TEST(PortFromEnvironment, TakesOnlyPortsFromOneTo65535) {
  struct Case {
    const char* value;  // null: unset
    std::uint16_t port;
  };
  // Leading blanks and trailing text are tolerated, so "11100x" gives 11100, while a number too
  // large for any integer type falls back to the default 11034.
  const Case cases[] = {
      {nullptr, 11034}, {"", 11034},     {"0", 11034},     {"70000", 11034}, {"abc", 11034},
      {"-1", 11034},    {"11040", 11040}, {" 11040", 11040}, {"11100x", 11100}, {"65535", 65535},
      {"99999999999999999999", 11034},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("QM_TEST_PORT", c.value, 1);
    } else {
      unsetenv("QM_TEST_PORT");
    }
    EXPECT_EQ(PortFromEnvironment("QM_TEST_PORT", 11034), c.port) << (c.value ? c.value : "(unset)");
  }
}
