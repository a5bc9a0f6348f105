/*
 * Checks that executableDir returns an existing folder with no trailing separator, holding a file
 * whose stem is this test's executable name on any platform.
 */
#include "harness.h"

#include "tidewell/os/paths.h"

#include <filesystem>

namespace fs = std::filesystem;

TEST_CASE("executable folder holds this test executable") {
  const std::string dir = tw::os::executableDir();
  CHECK(!dir.empty());
  CHECK(dir.back() != '/' && dir.back() != '\\');
  const fs::path p = fs::u8path(dir);
  CHECK(fs::is_directory(p));
  bool found = false;
  for (const auto& e : fs::directory_iterator(p)) {
    const auto stem = e.path().stem().string();
    if (stem == "tst_os_paths")
      found = true;
  }
  CHECK(found);
}

TEST_MAIN()
