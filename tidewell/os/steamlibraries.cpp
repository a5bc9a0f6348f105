#include "steamlibraries.h"

#include "registry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace tw::os {
namespace {

namespace fs = std::filesystem;

// A real libraryfolders.vdf is a few kilobytes even with hundreds of apps.
constexpr std::uintmax_t kMaxVdfBytes = 4 * 1024 * 1024;

// UTF-8 in and out on every platform: a plain std::string path would be
// taken in the ANSI code page on Windows.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string toUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string canonicalKey(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) {
    c = p.lexically_normal();
    // "a/b/." normalises to "a/b/": the same folder as "a/b".
    if (!c.has_filename() && c.has_relative_path())
      c = c.parent_path();
  }
  return toUtf8(c);
}

// Appends the folders that exist and are not yet listed.
class FolderList {
public:
  void add(const std::string& utf8) {
    if (utf8.empty())
      return;
    const fs::path p = toPath(utf8);
    if (!isDir(p))
      return;
    const std::string key = canonicalKey(p);
    if (std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end())
      return;
    m_keys.push_back(key);
    m_paths.push_back(utf8);
  }
  std::vector<std::string> take() { return std::move(m_paths); }

private:
  std::vector<std::string> m_keys;
  std::vector<std::string> m_paths;
};

std::optional<std::string> readBounded(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec))
    return std::nullopt;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec || size > kMaxVdfBytes)
    return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return std::nullopt;
  // One byte more than the size found tells a file that grew meanwhile.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::uintmax_t>(in.gcount());
  if (got > size)
    return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

struct Token {
  enum Kind { Text, Open, Close } kind;
  std::string text;
};

// Splits KeyValues text into tokens; stops at the first fault (an
// unterminated string), keeping the tokens before it.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n')
        ++i;
    } else if (c == '{') {
      out.push_back({Token::Open, {}});
      ++i;
    } else if (c == '}') {
      out.push_back({Token::Close, {}});
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < s.size()) {
          const char e = s[i++];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          text += d;
        }
      }
      if (!closed)
        return out;
      out.push_back({Token::Text, std::move(text)});
    } else {
      // An unquoted token runs to the next space, brace or quote.
      std::string text;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '{' && s[i] != '}' &&
             s[i] != '"')
        text += s[i++];
      out.push_back({Token::Text, std::move(text)});
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<std::string> parseLibraryFolders(std::string_view vdf) {
  const std::vector<Token> tokens = tokenize(vdf);
  std::vector<std::string> paths;
  std::vector<std::string> blocks; // keys of the open blocks, outermost first
  std::size_t unnamed = 0;         // braces opened without a key, ignored with their content
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::Close) {
      if (unnamed > 0)
        --unnamed;
      else if (!blocks.empty())
        blocks.pop_back();
      continue;
    }
    if (t.kind == Token::Open) {
      ++unnamed;
      continue;
    }
    const Token* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
    if (next && next->kind == Token::Open) {
      if (unnamed > 0)
        ++unnamed; // nested inside a block that is ignored
      else
        blocks.push_back(t.text);
      ++i;
      continue;
    }
    if (!next || next->kind != Token::Text)
      continue; // a key without a value
    ++i;
    if (unnamed > 0 || blocks.empty() || !iequals(blocks.front(), "libraryfolders"))
      continue;
    // Old format: "1" "D:\\Games" right inside the top block.
    if (blocks.size() == 1 && isNumber(t.text))
      paths.push_back(next->text);
    // Current format: "0" { "path" "D:\\Games" ... }.
    else if (blocks.size() == 2 && isNumber(blocks[1]) && iequals(t.text, "path"))
      paths.push_back(next->text);
  }
  return paths;
}

std::vector<std::string> defaultSteamRoots(const std::string& home) {
  FolderList roots;
  if (const auto installed = regReadString("HKCU\\Software\\Valve\\Steam", "SteamPath"))
    roots.add(*installed);
  if (!home.empty()) {
    const fs::path h = toPath(home);
    for (const char* sub :
         {".steam/steam", ".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"})
      roots.add(toUtf8(h / toPath(sub)));
  }
  return roots.take();
}

std::vector<std::string> steamLibraries(const std::vector<std::string>& roots) {
  FolderList libraries;
  for (const std::string& root : roots) {
    libraries.add(root);
    if (root.empty() || !isDir(toPath(root)))
      continue;
    const auto vdf = readBounded(toPath(root) / "steamapps" / "libraryfolders.vdf");
    if (!vdf)
      continue;
    for (const std::string& path : parseLibraryFolders(*vdf))
      libraries.add(path);
  }
  return libraries.take();
}

} // namespace tw::os
