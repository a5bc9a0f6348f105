// Secrets kept for the current user, and the machine's id. Under Wine the
// data-protection API seals for real; on Linux without a keyring nothing
// seals and the caller's fallback applies, which this says rather than fakes.
#include "harness.h"

#include "tidewell/os/protect.h"

#include <algorithm>
#include <cstdlib>
#include <string>

TEST_CASE("what is sealed opens again, and a changed byte does not") {
  const std::string text = "{\"uuid\":\"abc\",\"refresh_token\":\"r\"}";
  const std::vector<std::uint8_t> plain(text.begin(), text.end());
  const auto sealed = tw::os::protectForUser(plain);
  CHECK(!tw::os::protectionName().empty());
  if (!sealed) {
    // Run inside a keyring session (tst_os_protect_keyring), sealing must work.
    CHECK(std::getenv("TW_REQUIRE_KEYRING") == nullptr);
    throw tw::ostest::Skip{"nothing protects secrets for this user here (no keyring answers)"};
  }
  CHECK(*sealed != plain);
  CHECK(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()) == sealed->end());
  const auto opened = tw::os::unprotectForUser(*sealed);
  CHECK(opened.has_value());
  CHECK(*opened == plain);
  auto broken = *sealed;
  broken[broken.size() / 2] ^= 0x40;
  CHECK(!tw::os::unprotectForUser(broken).has_value());
}

TEST_CASE("garbage is not opened") {
  const std::vector<std::uint8_t> junk(40, 0x5a);
  CHECK(!tw::os::unprotectForUser(junk).has_value());
  CHECK(!tw::os::unprotectForUser({}).has_value());
}

TEST_CASE("the machine has a stable id") {
  const std::string id = tw::os::machineId();
  CHECK(id.size() >= 16);
  CHECK(id == tw::os::machineId());
}

TEST_MAIN()
