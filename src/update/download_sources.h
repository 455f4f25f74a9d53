#pragma once
// Where a download may fetch its file, and in which order: the primary URL
// and its mirrors, with the sources that failed lately put last. The health
// is process-wide, so that the next patch starts with the sources that
// worked for the last one.

#include <cstddef>
#include <string>
#include <vector>

namespace kilnar {

// A source that failed is tried after the others for this long; never skipped.
inline constexpr int kFailedSourceCoolDownSeconds = 120;

// Where one file may be fetched, and what it must be.
struct DownloadSources {
  // Full URLs of the same file: the primary first, then mirrors.
  std::vector<std::string> urls;
  long long expectedSize = -1;  // -1: not known
  std::string expectedSha256;   // lower-case hex; empty: not known
};

// The URLs of the file `serverName` on each mirror (base URLs ending in '/'),
// after `primaryUrl`. Bases that are not http(s) URLs ending in '/' are
// skipped; so is a mirror URL equal to the primary.
std::vector<std::string> MirrorUrls(const std::string& primaryUrl, const std::vector<std::string>& mirrorBases,
                                    const std::string& serverName);

// The order in which to try `urls`: indexes into it, the sources without a
// failure in the last kFailedSourceCoolDownSeconds first, each group in the
// given order. A source is its scheme and authority: one failing file counts
// against its whole server.
std::vector<std::size_t> SourceOrder(const std::vector<std::string>& urls);
// `url`'s source failed just now / delivered the file.
void SourceFailed(const std::string& url);
void SourceWorked(const std::string& url);

// Forgets which sources failed (process-wide): each is tried in its given
// order again. For a new set of mirrors, and for tests.
void ForgetSourceFailures();

}  // namespace kilnar
