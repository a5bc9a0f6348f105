// The registry helpers against Wine's real registry; natively, the honest
// "não suportado" of a system without one.
#include "faketools.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/registry.h"

#include <algorithm>

using namespace tw::os;
using tw::ostest::thrown;

namespace {

#ifdef _WIN32
// A key of this run only, removed with everything under it afterwards.
struct TestKey {
  // The process id in the name keeps concurrent runs of this test from sharing a key; only this
  // leaf is removed afterwards, and the TidewellTest parent stays.
  std::string sub = "Software\\TidewellTest\\registry-" + std::to_string(tw::ostest::selfPid());
  std::string path = "HKCU\\" + sub;
  // RegDeleteTreeA clears what lies under the key and RegDeleteKeyA then removes the key itself,
  // so nothing of this run is left under HKEY_CURRENT_USER.
  ~TestKey() {
    ::RegDeleteTreeA(HKEY_CURRENT_USER, sub.c_str());
    ::RegDeleteKeyA(HKEY_CURRENT_USER, sub.c_str());
  }
};

// A key whose subkeys cannot be created: the children of a volatile key
// must be volatile too, and the helpers create lasting ones.
std::string uncreatableKey(const TestKey& key) {
  // The test key is created first as an ordinary lasting key, because a volatile child can hang
  // under a lasting parent but not the other way round.
  HKEY h = nullptr;
  ::RegCreateKeyExA(HKEY_CURRENT_USER, key.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  ::RegCloseKey(h);
  const std::string vol = key.sub + "\\volatile";
  // If the volatile key cannot be made, the test stops here instead of going on with a path the
  // helpers might well be able to create.
  if (::RegCreateKeyExA(HKEY_CURRENT_USER, vol.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &h, nullptr) != ERROR_SUCCESS)
    throw tw::ostest::Failure{"no volatile key"};
  ::RegCloseKey(h);
  // Returned in the "HKCU\..." form the helpers take, while the Win32 calls above use the bare
  // subkey under HKEY_CURRENT_USER.
  return key.path + "\\volatile\\lasting";
}

// Turns a RegValue into text for comparison: "absent" for no value, "dword N" for a DWORD, and
// otherwise the text in brackets, so an empty text ("sz []") is never confused with an absent
// value.
std::string str(const RegValue& v) {
  if (std::holds_alternative<std::monostate>(v))
    return "absent";
  if (const auto* d = std::get_if<std::uint32_t>(&v))
    return "dword " + std::to_string(*d);
  return "sz [" + std::get<std::string>(v) + "]";
}
#endif

} // namespace

TEST_CASE("DWORD, text and binary values are written, read back and typed") {
  // Without a registry, every reader answers empty, every writer and bulk operation throws the
  // same message, and regDeleteValue reports false.
  if (!isWindows) {
    CHECK(!regReadDword("HKCU\\Software", "x"));
    CHECK(!regReadString("HKCU\\Software", "x"));
    CHECK(!regReadBinary("HKCU\\Software", "x"));
    CHECK(regSubkeys("HKLM\\SYSTEM").empty());
    const std::string unsupported = "registro não suportado neste sistema";
    CHECK_EQ(thrown([] { regWriteDword("HKCU\\Software\\T", "x", 1); }), unsupported);
    CHECK_EQ(thrown([] { regWriteString("HKCU\\Software\\T", "x", "a"); }), unsupported);
    CHECK_EQ(thrown([] { regWriteBinary("HKCU\\Software\\T", "x", {1}); }), unsupported);
    CHECK(!regDeleteValue("HKCU\\Software\\T", "x"));
    // regRecord does not throw here: it gives back the key, name and text flag with an empty
    // previous value.
    CHECK(regRecord("HKCU\\Software\\T", "x", true) == (RegRecord{"HKCU\\Software\\T", "x", true, {}}));
    CHECK_EQ(thrown([] { restoreRegRecords({{"HKCU\\Software\\T", "x", false, {}}}); }), unsupported);
    CHECK_EQ(thrown([] { applyRegWrites({{"HKCU\\Software\\T", "x", 1u}}); }), unsupported);
    return;
  }
#ifdef _WIN32
  TestKey key;
  const std::string k = key.path + "\\values";
  // All 32 bits set, the largest DWORD, must come back unchanged.
  regWriteDword(k, "dword", 0xFFFFFFFFu);
  regWriteString(k, "text", "ação 31");
  // value_or("?") separates a present empty text, which reads as "", from a missing one, which
  // would give "?".
  regWriteString(k, "empty", "");
  regWriteBinary(k, "bytes", {0x00, 0x7f, 0xff});
  CHECK_EQ(regReadDword(k, "dword").value_or(0), 0xFFFFFFFFu);
  CHECK_EQ(regReadString(k, "text").value_or("?"), std::string("ação 31"));
  CHECK_EQ(regReadString(k, "empty").value_or("?"), std::string());
  CHECK(regReadBinary(k, "bytes") == (std::vector<std::uint8_t>{0x00, 0x7f, 0xff}));
  // The third argument caps the size read; the 3 stored bytes are more than 2, so nothing is
  // returned.
  CHECK(!regReadBinary(k, "bytes", 2)); // larger than asked for
  // Each reader takes only its own type.
  CHECK(!regReadString(k, "dword"));
  CHECK(!regReadDword(k, "text"));
  CHECK(!regReadBinary(k, "text"));
  CHECK(!regReadDword(k, "missing"));
  // A key that does not exist reads like a missing value, without throwing.
  CHECK(!regReadDword(key.path + "\\no-such-key", "dword"));
  // A text longer than the 4096-byte buffer is not read.
  regWriteString(k, "long", std::string(3000, 'x'));
  CHECK(!regReadString(k, "long"));

  // Overwriting changes the type with the value.
  regWriteString(k, "dword", "now text");
  CHECK(!regReadDword(k, "dword"));
  CHECK_EQ(regReadString(k, "dword").value_or("?"), std::string("now text"));

  // Writing under a subkey creates it; the braces show that names are passed through as they are.
  regWriteDword(k + "\\{one}", "x", 1);
  regWriteDword(k + "\\two", "x", 1);
  auto subkeys = regSubkeys(k);
  std::sort(subkeys.begin(), subkeys.end());
  // After sorting, "two" comes before "{one}" because 't' is 0x74 and '{' is 0x7B.
  CHECK((subkeys == std::vector<std::string>{"two", "{one}"}));

  // Deleting a value that exists reports true.
  CHECK(regDeleteValue(k, "text"));
  CHECK(!regReadString(k, "text"));
  // Deleting an absent value also reports true.
  CHECK(regDeleteValue(k, "text"));                       // already gone
  CHECK(regDeleteValue(key.path + "\\no-such-key", "x")); // so is its key
#endif
}

TEST_CASE("paths choose the root and the native 64-bit view") {
  if (!isWindows)
    SKIP("no registry on this system");
#ifdef _WIN32
  // The key is made without TestKey because it lives under two roots; both copies are deleted by
  // hand below.
  const std::string sub = "Software\\TidewellTest-" + std::to_string(tw::ostest::selfPid());
  regWriteDword("HKLM\\" + sub, "v", 7);
  regWriteDword("HKCU\\" + sub, "v", 8);
  // Opens the key in the given view and returns the DWORD widened to long long, so that -1 for a
  // missing key or value never collides with a real DWORD.
  auto read = [&](HKEY root, REGSAM view) -> long long {
    HKEY h = nullptr;
    if (::RegOpenKeyExA(root, sub.c_str(), 0, KEY_QUERY_VALUE | view, &h) != ERROR_SUCCESS)
      return -1;
    DWORD v = 0, size = sizeof v;
    const LSTATUS rc = ::RegQueryValueExA(h, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    ::RegCloseKey(h);
    return rc == ERROR_SUCCESS ? v : -1;
  };
  // Reading 7 through KEY_WOW64_64KEY shows the helper wrote to the native 64-bit view.
  const long long machine = read(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
  const long long machine32 = read(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
  // HKCU is read with no view flag; only the HKLM write is checked for its view.
  const long long user = read(HKEY_CURRENT_USER, 0);
  ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_WOW64_64KEY, 0);
  ::RegDeleteKeyA(HKEY_CURRENT_USER, sub.c_str());
  // The keys are deleted before any check runs.
  CHECK_EQ(machine, 7);
  CHECK_EQ(machine32, -1); // not written into the 32-bit view
  CHECK_EQ(user, 8);
#endif
}

TEST_CASE("records put back texts, DWORDs and absent values") {
  if (!isWindows)
    SKIP("no registry on this system");
#ifdef _WIN32
  TestKey key;
  const std::string k = key.path + "\\records";
  regWriteDword(k, "d", 5);
  regWriteString(k, "s", "antes");
  regWriteString(k, "e", "");
  // Each record captures the value as it stands now; the bool given is kept as the record's text
  // flag, as the checks on records[0] and records[1] show.
  const std::vector<RegRecord> records = {regRecord(k, "d", false), regRecord(k, "s", true),
                                          regRecord(k, "e", true), regRecord(k, "absent", false)};
  CHECK_EQ(str(records[0].prev), std::string("dword 5"));
  CHECK_EQ(str(records[1].prev), std::string("sz [antes]"));
  CHECK_EQ(str(records[2].prev), std::string("sz []"));
  CHECK_EQ(str(records[3].prev), std::string("absent"));
  CHECK(!records[0].text);
  CHECK(records[1].text);

  regWriteDword(k, "d", 6);
  regWriteString(k, "s", "depois");
  regWriteString(k, "e", "cheio");
  regWriteDword(k, "absent", 1);
  // Restoring brings back each DWORD and text with its type, and deletes the value that was absent
  // when recorded.
  restoreRegRecords(records);
  CHECK_EQ(regReadDword(k, "d").value_or(0), 5u);
  CHECK_EQ(regReadString(k, "s").value_or("?"), std::string("antes"));
  CHECK_EQ(regReadString(k, "e").value_or("?"), std::string()); // an empty text, not a deleted value
  CHECK(!regReadDword(k, "absent"));
  // A fresh record of "absent" has an empty previous value, so the restore deleted the value
  // rather than writing an empty one.
  CHECK(regRecord(k, "absent", false) == (RegRecord{k, "absent", false, {}}));
#endif
}

TEST_CASE("a restore tries every record and throws the first failure") {
  if (!isWindows)
    SKIP("no registry on this system");
#ifdef _WIN32
  TestKey key;
  const std::string bad = uncreatableKey(key);
  const std::string k = key.path + "\\restore";
  regWriteDword(k, "later", 9);
  // The first and third records target the uncreatable key and the middle one a normal key, so the
  // middle one must still be written between the two failures.
  const std::string error = thrown([&] {
    restoreRegRecords({{bad, "x", false, 1u}, {k, "later", false, 3u}, {bad, "y", true, std::string("t")}});
  });
  // Both bad records name the same key; the message carries that key.
  CHECK_EQ(error, "registro: sem permissão em " + bad);
  // The failing record before it did not stop the middle one from being written.
  CHECK_EQ(regReadDword(k, "later").value_or(0), 3u);
#endif
}

TEST_CASE("writes apply all together or not at all") {
  if (!isWindows)
    SKIP("no registry on this system");
#ifdef _WIN32
  TestKey key;
  const std::string k = key.path + "\\apply";
  regWriteString(k, "kept", "original");
  regWriteDword(k, "twice", 4);

  // One record is returned per write, in the order given, holding the value each had before the
  // whole batch.
  const std::vector<RegRecord> records = applyRegWrites(
      {{k, "new", 1u}, {k, "kept", std::string("trocado")}, {k, "twice", 5u}, {k, "twice", 6u}});
  CHECK_EQ(records.size(), std::size_t(4));
  CHECK_EQ(str(records[0].prev), std::string("absent"));
  CHECK_EQ(str(records[1].prev), std::string("sz [original]"));
  CHECK(records[1].text);
  CHECK_EQ(str(records[2].prev), std::string("dword 4"));
  CHECK_EQ(str(records[3].prev), std::string("dword 4")); // recorded before any write
  CHECK_EQ(regReadDword(k, "new").value_or(0), 1u);
  CHECK_EQ(regReadString(k, "kept").value_or("?"), std::string("trocado"));
  // Of the two writes to "twice", the later one, 6, is what remains.
  CHECK_EQ(regReadDword(k, "twice").value_or(0), 6u);
  // records[2] and records[3] both hold 4, so the order in which they are put back does not
  // matter.
  restoreRegRecords(records);
  CHECK(!regReadDword(k, "new"));
  CHECK_EQ(regReadString(k, "kept").value_or("?"), std::string("original"));
  CHECK_EQ(regReadDword(k, "twice").value_or(0), 4u);

  // The third write fails: the two before it are undone, then it is thrown.
  const std::string bad = uncreatableKey(key);
  // The fourth write comes after the failing one and is never attempted.
  const std::string error = thrown([&] {
    applyRegWrites({{k, "new", 1u}, {k, "kept", std::string("trocado")}, {bad, "x", 1u}, {k, "after", 1u}});
  });
  CHECK_EQ(error, "registro: sem permissão em " + bad);
  CHECK(!regReadDword(k, "new"));
  CHECK_EQ(regReadString(k, "kept").value_or("?"), std::string("original"));
  CHECK(!regReadDword(k, "after"));
  // Nothing was created under the uncreatable key.
  CHECK(!regReadDword(bad, "x"));
#endif
}

TEST_MAIN()
