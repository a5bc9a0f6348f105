/*
 * Runs external tools for the tweaks and prepares text for their command lines. runCmd puts the
 * program in front of its arguments, hands the list to runCaptured with a 20-second limit and
 * converts standard output to UTF-8. A failed start, a timeout, a non-zero exit code or a signal
 * becomes a std::runtime_error, whose failure text joins trimmed standard error and output.
 * runPowerShell is runCmd with fixed PowerShell arguments, while psQuote and quoteWindowsArgument
 * escape text for a PowerShell string and for a Windows command line.
 */
#include "command.h"

#include <stdexcept>
#include <string_view>

namespace tw::os {

#ifdef _WIN32
namespace win {
std::string consoleTextToUtf8(std::string_view text); // win/command.cpp
}
#endif

namespace {

std::string_view trimmed(std::string_view s) {
  // Empty or all-whitespace input gives an empty view; for "  ok\n" first is 2 and last is 3, so
  // substr(2, 2) yields "ok".
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

std::string toUtf8(const std::string& text) {
#ifdef _WIN32
  return win::consoleTextToUtf8(text);
#else
  return text;
#endif
}

} // namespace

std::string quoteWindowsArgument(const std::string& argument) {
  // An empty argument is still quoted, becoming "" so it survives as one argument; one without
  // space, tab, newline, vertical tab or quote passes as is.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; before
    // anything else they stand for themselves.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\'); // before the closing quote
  out += '"';
  return out;
}

std::string runCmd(const std::string& program, const std::vector<std::string>& args) {
  constexpr int kTimeoutMs = 20000;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutput run = runCaptured(argv, kTimeoutMs);
  if (!run.result.started)
    throw std::runtime_error(program + " não iniciou");
  if (run.result.timedOut)
    throw std::runtime_error(program + " estourou o tempo limite");
  std::string out = toUtf8(run.out);
  // A process ended by a signal counts as failed even when exitCode is unchanged.
  if (run.result.exitCode != 0 || run.result.signal != 0) {
    const std::string err = toUtf8(run.err);
    std::string detail(trimmed(err));
    const std::string_view rest = trimmed(out);
    // The space is added only when both parts are non-empty: stderr "  boom\n" with empty output
    // gives "boom".
    if (!detail.empty() && !rest.empty())
      detail += ' ';
    detail += rest;
    throw std::runtime_error(program + " falhou (" + std::to_string(run.result.exitCode) + "): " + detail);
  }
  return out;
}

std::string runPowerShell(const std::string& script) {
  return runCmd("powershell", {"-NoProfile", "-Command", script});
}

std::string psQuote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Each backtick, dollar sign, double quote and single quote gets a backtick in front of it.
    if (c == '`' || c == '$' || c == '"' || c == '\'') {
      out += '`';
      out += c;
      continue;
    }
    // U+2018..U+201E are E2 80 98..9E in UTF-8; PowerShell takes them as
    // quotes too.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9E) {
      out += '`';
      out.append(text, i, 3);
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

} // namespace tw::os
