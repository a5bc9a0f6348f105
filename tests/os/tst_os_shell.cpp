/*
 * Checks three shell helpers on both platforms: the DLL search change reports success only on
 * Windows, a non-ASCII application user-model id is set and read back (skipped where reading is a
 * stub), and styling the handles 0 and a made-up one reports nothing applied.
 */
#include "harness.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/shell.h"

TEST_CASE("DLL search path: applied on Windows, nothing to do elsewhere") {
  CHECK_EQ(tw::os::removeCurrentDirFromDllSearch(), tw::os::isWindows);
}

TEST_CASE("application user-model id round-trips, including non-ASCII") {
  const std::string id = "Tidewell.Teste.\xC3\xA7\xC3\xA3o"; // "ção"
  const bool applied = tw::os::setAppUserModelId(id);
  if (!tw::os::isWindows) {
    CHECK(!applied);
    CHECK(!tw::os::appUserModelId().has_value());
    return;
  }
  CHECK(applied);
  const auto got = tw::os::appUserModelId();
  if (!got)
    SKIP("GetCurrentProcessExplicitAppUserModelID is a stub on this Windows implementation");
  CHECK_EQ(*got, id);
}

TEST_CASE("styling an invalid window handle applies nothing and does not crash") {
  const auto r = tw::os::styleWindow(0);
  CHECK(!r.acrylic);
  CHECK(!r.rounded);
  const auto bogus = tw::os::styleWindow(0x12345678);
  CHECK(!bogus.acrylic);
  CHECK(!bogus.rounded);
}

TEST_MAIN()
