#pragma once
// A private temporary folder for one test, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <string>

namespace kilnar::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kilnar-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Make read-only entries removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return m_path / rel; }

  // Writes `content` to `rel`, creating folders on the way.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const {
    const auto full = m_path / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The count a resume marker's length file ("x.len": 4 bytes, little-endian)
// holds; -1 when it is missing or not 4 bytes long.
inline long long LengthIn(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  if (bytes.size() != 4) return -1;
  long long v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// Deterministic test data: `size` bytes from `seed`. With `textLike`, every
// other 4 KiB block is letters, so that compressors have something to do.
inline std::string TestBytes(std::size_t size, unsigned seed, bool textLike = false) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = textLike && (i / 4096) % 2 == 0 ? static_cast<char>('a' + (i % 26)) : static_cast<char>(x >> 24);
  }
  return s;
}

// Compares two byte strings without printing them: sizes and the first
// difference only.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return {};
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
         std::to_string(i);
}

}  // namespace kilnar::test

#define EXPECT_SAME_BYTES(a, b) EXPECT_EQ(::kilnar::test::FirstDifference((a), (b)), "")
