// The manifest's form: parsing it strictly, writing it back.

#include "content/manifest.h"
#include "content/text_records.h"

#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include "update/server_files.h"

namespace kilnar {
namespace {

constexpr std::size_t kMaxPathLength = 4096;

using records::Field;
using records::IsHex64;
using records::IsVersionText;
using records::ParseCount;

tl::unexpected<Error> BadLine(int line, const std::string& what) {
  return Fail(ErrorCode::NotInForm, "manifest line " + std::to_string(line) + ": " + what);
}

}  // namespace

const ManifestFile* Manifest::Find(std::string_view path) const {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

std::string ManifestServerName(std::string_view version) {
  return PatchServerName(version) + std::string(kManifestSuffix);
}

std::string ChunkServerName(std::string_view sha256) {
  std::string name(kChunkFolder);
  name += '/';
  name += sha256.substr(0, 2);
  name += '/';
  name += sha256;
  return name;
}

bool LauncherOwns(std::string_view path) {
  return path == "Kilnar" || path == "Data/game.ver" || path == "Patch" || path.rfind("Patch/", 0) == 0 ||
         path.rfind(".kilnar", 0) == 0;
}

bool IsManifestPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f || c == '\\') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return !LauncherOwns(path);
}

bool MatchesRewrite(std::string_view pattern, std::string_view path) {
  // Glob with '*' not crossing '/': backtrack to the last star.
  std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos && path[mark] != '/') {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<Manifest> ParseManifest(std::string_view text) {
  if (text.size() > kMaxManifestSize) return Fail(ErrorCode::NotInForm, "the manifest is larger than the cap");
  if (!text.empty() && text.back() != '\n') return Fail(ErrorCode::NotInForm, "the manifest's last line has no end");
  Manifest m;
  std::set<std::string_view> paths;
  ManifestFile* open = nullptr;  // the file whose chunks follow
  long long chunked = 0;         // its chunks' lengths so far
  auto closeFile = [&](int line) -> std::optional<tl::unexpected<Error>> {
    if (open && chunked != open->size) return BadLine(line, "the chunks of " + open->path + " do not add up to its size");
    open = nullptr;
    return std::nullopt;
  };
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != kManifestHeader) return Fail(ErrorCode::NotInForm, "not a manifest (no \"kilnar-manifest 1\" line)");
      continue;
    }
    const std::string_view keyword = Field(line);
    if (keyword == "version") {
      if (!m.version.empty() || !IsVersionText(line)) return BadLine(lineNo, "bad version");
      m.version = std::string(line);
    } else if (keyword == "rewrites") {
      if (!m.files.empty() || line.empty() || line.size() > kMaxPathLength)
        return BadLine(lineNo, "bad rewrites pattern");
      for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return BadLine(lineNo, "bad rewrites pattern");
      m.rewrites.emplace_back(line);
    } else if (keyword == "file") {
      if (auto e = closeFile(lineNo)) return *e;
      ManifestFile f;
      const std::string_view size = Field(line), sha = Field(line), flags = Field(line);
      if (!ParseCount(size, 0, std::numeric_limits<long long>::max(), f.size))
        return BadLine(lineNo, "bad size");
      if (!IsHex64(sha)) return BadLine(lineNo, "bad SHA-256");
      f.sha256 = std::string(sha);
      if (flags.empty()) return BadLine(lineNo, "no flags");
      if (flags != "-") {
        for (char c : flags) {
          if (c == 'x' && !f.executable) {
            f.executable = true;
          } else if (c == 'r' && !f.rewritten) {
            f.rewritten = true;
          } else {
            return BadLine(lineNo, "bad flags");
          }
        }
      }
      if (!IsManifestPath(line)) return BadLine(lineNo, "bad path");
      f.path = std::string(line);
      m.files.push_back(std::move(f));
      open = &m.files.back();
      chunked = 0;
    } else if (keyword == "chunk") {
      if (!open) return BadLine(lineNo, "a chunk outside a file");
      ManifestChunk c;
      const std::string_view sha = Field(line), length = Field(line), packed = Field(line);
      if (!IsHex64(sha)) return BadLine(lineNo, "bad SHA-256");
      if (!line.empty() || !ParseCount(length, 1, kMaxChunkLength, c.length) ||
          !ParseCount(packed, 1, kMaxPackedChunk, c.packed))
        return BadLine(lineNo, "bad chunk");
      if (c.length > open->size - chunked) return BadLine(lineNo, "chunks past the end of " + open->path);
      chunked += c.length;
      c.sha256 = std::string(sha);
      open->chunks.push_back(std::move(c));
    } else {
      return BadLine(lineNo, "unknown record");
    }
  }
  if (lineNo == 0) return Fail(ErrorCode::NotInForm, "the manifest is empty");
  if (auto e = closeFile(lineNo)) return *e;
  if (m.version.empty()) return Fail(ErrorCode::NotInForm, "the manifest names no version");
  // Paths unique, and none a folder of another: "a" and "a/b" cannot both be
  // files. The set holds views of the paths already in `m`, which no longer
  // moves: a hostile manifest of many short paths costs no second copy.
  for (const auto& f : m.files) {
    if (!paths.insert(f.path).second) return Fail(ErrorCode::NotInForm, "the manifest names " + f.path + " twice");
  }
  for (const auto& f : m.files) {
    const std::string_view path = f.path;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (paths.count(path.substr(0, slash)))
        return Fail(ErrorCode::NotInForm,
                    "the manifest names " + f.path + " under the file " + std::string(path.substr(0, slash)));
  }
  return m;
}

std::string FormatManifest(const Manifest& manifest) {
  std::string out(kManifestHeader);
  out += "\nversion " + manifest.version + "\n";
  for (const auto& r : manifest.rewrites) out += "rewrites " + r + "\n";
  for (const auto& f : manifest.files) {
    std::string flags;
    if (f.executable) flags += 'x';
    if (f.rewritten) flags += 'r';
    if (flags.empty()) flags = "-";
    out += "file " + std::to_string(f.size) + " " + f.sha256 + " " + flags + " " + f.path + "\n";
    for (const auto& c : f.chunks)
      out += "chunk " + c.sha256 + " " + std::to_string(c.length) + " " + std::to_string(c.packed) + "\n";
  }
  return out;
}

}  // namespace kilnar
