// The hardware summary, the network adapter list and the elevation check as
// both platforms implement them.
#include "harness.h"

#include "tidewell/os/admin.h"
#include "tidewell/os/hardware.h"
#include "tidewell/os/netinfo.h"
#include "tidewell/os/sysinfo.h"

#include <set>
#include <string>

namespace {

// False for leading or trailing spaces or tabs and for any control character, DEL included; empty
// text passes.
bool cleanText(const std::string& s) {
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t'))
    return false;
  for (const unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return false;
  return true;
}

// Dotted IPv4 text: four decimal parts 0..255 without leading zeros.
bool dottedQuad(const std::string& s) {
  int parts = 0;
  std::size_t i = 0;
  // Looping while i equals the size catches an empty part after a trailing dot: for "1.2.3." i
  // reaches 6 and j == i fails.
  while (i <= s.size()) {
    std::size_t j = i;
    int v = 0;
    // At most three digits per part, so "1234" stops at "123" and then fails because '4' is no
    // dot.
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3)
      v = v * 10 + (s[j++] - '0');
    // "01" fails for its leading zero, while "0" alone is accepted.
    if (j == i || v > 255 || (j - i > 1 && s[i] == '0'))
      return false;
    ++parts;
    if (j == s.size())
      break;
    if (s[j] != '.')
      return false;
    i = j + 1;
  }
  return parts == 4;
}

} // namespace

TEST_CASE("memory status agrees with the total memory query and is consistent") {
  const auto m = tw::os::memoryStatus();
  CHECK(m.has_value());
  // The status and the total memory query must report the same total.
  CHECK_EQ(m->totalBytes, tw::os::totalPhysicalMemory());
  CHECK(m->availableBytes <= m->totalBytes);
  CHECK(m->availableBytes > 0);
  CHECK(m->loadPercent >= 0 && m->loadPercent <= 100);
}

TEST_CASE("processor and display names are clean single-line text") {
  const std::string cpu = tw::os::processorName();
  CHECK(cleanText(cpu));
  CHECK(cleanText(tw::os::primaryGpuName()));
  // A second read must give the same name as the first.
  CHECK_EQ(tw::os::processorName(), cpu); // stable between reads
}

TEST_CASE("the adapter rule keeps up, non-loopback adapters without a link-local address") {
  struct Row {
    bool up, loopback;
    const char* ip;
    bool kept;
  };
  const Row rows[] = {
      {true, false, "192.168.1.20", true},
      {false, false, "192.168.1.20", false},
      {true, true, "127.0.0.1", false},
      {true, false, "169.254.10.3", false},
      {true, false, "", false},
      {true, false, "10.169.254.1", true},
      {true, false, "169.25.0.1", true},
      {true, true, "10.0.0.1", false},
  };
  for (const Row& r : rows)
    CHECK_EQ(tw::os::adapterUsable(r.up, r.loopback, r.ip), r.kept);
}

TEST_CASE("link speeds are truncated to whole Mbit/s") {
  CHECK_EQ(tw::os::bitsToMbps(0), 0u);
  // Truncation, not rounding: 999,999 bits gives 0 and 866,700,000 gives 866.
  CHECK_EQ(tw::os::bitsToMbps(999'999), 0u);
  CHECK_EQ(tw::os::bitsToMbps(1'000'000), 1u);
  CHECK_EQ(tw::os::bitsToMbps(866'700'000), 866u);
  CHECK_EQ(tw::os::bitsToMbps(10'000'000'000ull), 10'000u);
}

TEST_CASE("listed adapters are well formed and never loopback or link-local") {
  std::set<std::string> names;
  for (const tw::os::NetAdapter& a : tw::os::usableIpv4Adapters()) {
    CHECK(!a.name.empty());
    // A second adapter with the same name fails the insertion.
    CHECK(names.insert(a.name).second);
    CHECK(dottedQuad(a.ipv4));
    CHECK(a.ipv4.rfind("127.", 0) != 0);
    CHECK(a.ipv4.rfind("169.254.", 0) != 0);
    CHECK(a.speedMbps < 10'000'000); // no unit mix-up (bits or "unknown" all-ones)
  }
}

TEST_CASE("the elevation check is stable") {
  // Two calls must agree.
  CHECK_EQ(tw::os::isAdmin(), tw::os::isAdmin());
}

TEST_MAIN()
