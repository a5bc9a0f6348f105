// The crash handler in a real process: tw_crasher installs it and dies on
// purpose; the record it leaves in the data directory is read back here.
#include "crasher.h"
#include "harness.h"

#include "tidewell/os/command.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/processes.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCrasherModule = tw::os::isWindows ? "tw_crasher.exe" : "tw_crasher";
constexpr int kTimeoutMs = 60000;
// The faulting instruction lies this close after the start of its function
// (small functions; the sanitizer build makes them larger).
constexpr std::uintptr_t kFunctionSpan = 1024;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path fromUtf8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder for one run, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    static int counter = 0;
    path = fs::temp_directory_path() /
           ("tw-crash-" + std::to_string(tw::os::currentProcessId()) + "-" + std::to_string(++counter));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Run {
  tw::os::CommandResult ending;
  std::uintptr_t functionOffset = 0; // where the crasher's faulting function starts
};

Run crash(const fs::path& dataDir, const std::string& how, const fs::path& scratch) {
  Run run;
  const fs::path info = scratch / "crasher.info";
  run.ending = tw::os::runQuietly({TW_CRASHER, utf8(dataDir), how, utf8(info)}, kTimeoutMs);
  run.functionOffset = std::stoull("0" + readFile(info), nullptr, 16);
  return run;
}

struct Frame {
  std::string module; // empty for a raw address
  std::uintptr_t offset = 0;
  std::string text;
};

// Lower-case hexadecimal digits, at least one.
bool isHex(const std::string& s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// "<prefix>0x<hex>"
bool isAddressAfter(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix + "0x", 0) == 0 && isHex(s.substr(prefix.size() + 2));
}

// "<module>+0x<hex>" or "0x<hex>".
Frame parseFrame(const std::string& text) {
  Frame f;
  f.text = text;
  if (isAddressAfter(text, ""))
    return f;
  const auto plus = text.rfind("+0x");
  if (plus == std::string::npos || plus == 0 || !isHex(text.substr(plus + 3)))
    throw tw::ostest::Failure{"not a frame: \"" + text + "\""};
  f.module = text.substr(0, plus);
  f.offset = std::stoull(text.substr(plus + 3), nullptr, 16);
  return f;
}

struct Record {
  std::string head; // the text before " in "
  Frame at;         // the faulting address
  std::vector<Frame> stack;
};

// "<head> in <frame>\nstack: <frame> <- <frame> ..."
Record parseRecord(const std::string& text) {
  const auto newline = text.find('\n');
  if (newline == std::string::npos)
    throw tw::ostest::Failure{"one line only: " + text};
  const std::string first = text.substr(0, newline);
  const std::string rest = text.substr(newline + 1);
  const auto in = first.find(" in ");
  if (in == std::string::npos)
    throw tw::ostest::Failure{"no \" in \": " + first};
  if (rest.rfind("stack: ", 0) != 0 || rest.find('\n') != std::string::npos)
    throw tw::ostest::Failure{"not a stack line: " + rest};
  Record r;
  r.head = first.substr(0, in);
  r.at = parseFrame(first.substr(in + 4));
  std::string frames = rest.substr(7);
  for (std::size_t pos = 0;;) {
    const auto sep = frames.find(" <- ", pos);
    r.stack.push_back(
        parseFrame(frames.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos)));
    if (sep == std::string::npos)
      break;
    pos = sep + 4;
  }
  return r;
}

std::size_t framesIn(const Record& r, const std::string& module) {
  std::size_t n = 0;
  for (const auto& f : r.stack)
    if (f.module == module)
      ++n;
  return n;
}

// Where the record says the process faulted: in the crasher's function that
// was made to fault, and the stack starts there.
void checkFaultedIn(const Record& r, const Run& run) {
  CHECK_EQ(r.at.module, std::string(kCrasherModule));
  CHECK(run.functionOffset != 0);
  CHECK(r.at.offset >= run.functionOffset);
  CHECK(r.at.offset < run.functionOffset + kFunctionSpan);
  CHECK(!r.stack.empty());
  CHECK(r.stack.size() <= 24u);
  CHECK_EQ(r.stack.front().text, r.at.text);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The minidump: its signature, and the exception code of its exception stream.
void checkDump(const fs::path& dump, std::uint32_t code) {
  CHECK(fs::exists(dump));
  const std::string b = readFile(dump);
  CHECK(b.size() >= 32);
  CHECK_EQ(b.substr(0, 4), std::string("MDMP"));
  const std::uint32_t streams = le32(b, 8);
  const std::uint32_t directory = le32(b, 12);
  bool found = false;
  for (std::uint32_t i = 0; i < streams; ++i) {
    const std::size_t entry = directory + 12u * i;
    if (le32(b, entry) != 6) // ExceptionStream
      continue;
    const std::uint32_t rva = le32(b, entry + 8);
    CHECK_EQ(le32(b, rva + 8), code); // ThreadId, alignment, then ExceptionCode
    found = true;
  }
  CHECK(found);
}

} // namespace

TEST_CASE("a null-pointer write is recorded in a data directory created for it") {
  TempDir tmp;
  const fs::path data = tmp.path / fromUtf8("dados-ção") / "perfil";
  const Run run = crash(data, "null", tmp.path);
  CHECK(run.ending.started);
  CHECK(!run.ending.timedOut);
  if (tw::os::isWindows) {
    CHECK_EQ(run.ending.signal, 0);
    CHECK_EQ(static_cast<std::uint32_t>(run.ending.exitCode), 0xc0000005u);
  } else {
    CHECK_EQ(run.ending.exitCode, -1);
    CHECK_EQ(run.ending.signal, 11);
  }
  CHECK(fs::is_directory(data));
  const std::string text = readFile(data / "crash.marker");
  const Record r = parseRecord(text);
  CHECK(isAddressAfter(r.head, tw::os::isWindows ? "exception 0xc0000005 at " : "signal 11 (SIGSEGV) at "));
  checkFaultedIn(r, run);
  // The faulting function, the crasher's dispatcher and main at least.
  CHECK(framesIn(r, kCrasherModule) >= 3u);
  if (tw::os::isWindows)
    checkDump(data / "crash.dmp", 0xc0000005u);
}

TEST_CASE("a stack overflow is recorded, replacing an earlier record") {
  if (tw::os::runningUnderWine())
    SKIP("Wine 8 ends a thread whose stack overflows without calling the unhandled-exception filter "
         "(\"virtual_setup_exception stack overflow\": no room for the exception record)");
  TempDir tmp;
  const fs::path data = tmp.path / "data";
  fs::create_directories(data);
  {
    std::ofstream stale(data / "crash.marker", std::ios::binary);
    stale << std::string(20000, 'x');
  }
  const Run run = crash(data, "overflow", tmp.path);
  CHECK(run.ending.started);
  CHECK(!run.ending.timedOut);
  if (tw::os::isWindows) {
    CHECK_EQ(run.ending.signal, 0);
    CHECK_EQ(static_cast<std::uint32_t>(run.ending.exitCode), 0xc00000fdu);
  } else {
    CHECK_EQ(run.ending.exitCode, -1);
    CHECK_EQ(run.ending.signal, 11);
  }
  const std::string text = readFile(data / "crash.marker");
  CHECK(text.find("xx") == std::string::npos); // nothing of the longer stale record is left
  const Record r = parseRecord(text);
  CHECK(isAddressAfter(r.head, tw::os::isWindows ? "exception 0xc00000fd at " : "signal 11 (SIGSEGV) at "));
  checkFaultedIn(r, run);
  // Thousands of recursion frames deep: the record keeps the innermost 24,
  // all in the recursing function.
  CHECK_EQ(r.stack.size(), 24u);
  for (const auto& f : r.stack) {
    CHECK_EQ(f.module, std::string(kCrasherModule));
    CHECK(f.offset >= run.functionOffset);
    CHECK(f.offset < run.functionOffset + kFunctionSpan);
  }
  if (tw::os::isWindows)
    checkDump(data / "crash.dmp", 0xc00000fdu);
}

TEST_CASE("a fault raised in the system's library is recorded with the stack back into the program") {
  TempDir tmp;
  const fs::path data = tmp.path / "data";
  const Run run = crash(data, "library", tmp.path);
  CHECK(run.ending.started);
  CHECK(!run.ending.timedOut);
  std::string head;
  if (tw::os::isWindows) {
    // RaiseException with the crasher's own code.
    CHECK_EQ(run.ending.signal, 0);
    CHECK_EQ(static_cast<std::uint32_t>(run.ending.exitCode), tw::ostest::kRaisedCode);
    head = "exception 0xe0775701 at ";
  } else {
    // abort(): SIGABRT, and the process still dies of it.
    CHECK_EQ(run.ending.exitCode, -1);
    CHECK_EQ(run.ending.signal, 6);
    head = "signal 6 (SIGABRT) at ";
  }
  const Record r = parseRecord(readFile(data / "crash.marker"));
  CHECK(isAddressAfter(r.head, head));
  CHECK(!r.at.module.empty());
  CHECK(r.at.module != kCrasherModule);
  CHECK_EQ(r.stack.front().text, r.at.text);
  // The crasher's dispatcher and main at least, below the library's frames.
  CHECK(framesIn(r, kCrasherModule) >= 2u);
  if (tw::os::isWindows)
    checkDump(data / "crash.dmp", tw::ostest::kRaisedCode);
}

TEST_MAIN()
