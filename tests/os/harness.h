/*
 * Test cases register themselves before main runs: each TEST_CASE declares a function, defines a
 * static Register that adds its name and pointer to the shared registry, and then supplies the
 * function's body. runAll calls every registered case in turn and prints a line for each. CHECK,
 * CHECK_EQ and SKIP end a case by throwing Failure or Skip, which runAll sorts into failed and
 * skipped. TEST_MAIN supplies a main that returns runAll's result.
 */
#pragma once
// Minimal test harness for the Qt-free OS layer. It builds natively and with
// mingw-w64, so the same test files run on Linux and under Wine.
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tw::ostest {

struct Skip {
  std::string reason;
};
struct Failure {
  std::string what;
};

struct Case {
  const char* name;
  std::function<void()> fn;
};

// A function-local static is built on first use, so Register objects in any file can add to it
// during static initialization, whatever order those files are initialized in.
inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

struct Register {
  Register(const char* name, std::function<void()> fn) { registry().push_back({name, std::move(fn)}); }
};

// Cases run in the order they were registered. The result is 0 only when nothing failed, so
// skipped cases still give 0.
inline int runAll() {
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& c : registry()) {
    try {
      c.fn();
      ++passed;
      std::printf("PASS   %s\n", c.name);
    } catch (const Skip& s) {
      ++skipped;
      std::printf("SKIP   %s: %s\n", c.name, s.reason.c_str());
    } catch (const Failure& f) {
      ++failed;
      std::printf("FAIL!  %s: %s\n", c.name, f.what.c_str());
    } catch (const std::exception& e) {
      ++failed;
      std::printf("FAIL!  %s: exception %s\n", c.name, e.what());
    }
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

// Both values must support operator<<, because the failure text prints them.
template <typename A, typename B>
void checkEq(const A& a, const B& b, const char* as, const char* bs, const char* file, int line) {
  if (a == b)
    return;
  std::ostringstream os;
  os << file << ':' << line << ": " << as << " == " << bs << " (got " << a << " vs " << b << ')';
  throw Failure{os.str()};
}

} // namespace tw::ostest

#define TW_CAT2(a, b) a##b
#define TW_CAT(a, b) TW_CAT2(a, b)
// The names are unique by line only, so two TEST_CASE uses on one line would clash.
#define TEST_CASE(name)                                                                                      \
  static void TW_CAT(twTest_, __LINE__)();                                                                   \
  static ::tw::ostest::Register TW_CAT(twReg_, __LINE__)(name, &TW_CAT(twTest_, __LINE__));                  \
  static void TW_CAT(twTest_, __LINE__)()
// The do/while(0) lets CHECK stand as a single statement, even inside an unbraced if/else.
#define CHECK(cond)                                                                                          \
  do {                                                                                                       \
    if (!(cond))                                                                                             \
      throw ::tw::ostest::Failure{std::string(__FILE__) + ":" + std::to_string(__LINE__) +                   \
                                  ": CHECK(" #cond ")"};                                                     \
  } while (0)
#define CHECK_EQ(a, b) ::tw::ostest::checkEq((a), (b), #a, #b, __FILE__, __LINE__)
#define SKIP(reason)                                                                                         \
  throw ::tw::ostest::Skip {                                                                                 \
    reason                                                                                                   \
  }
#define TEST_MAIN()                                                                                          \
  int main() {                                                                                               \
    return ::tw::ostest::runAll();                                                                           \
  }
