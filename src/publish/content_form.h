#pragma once
// Inside publish/: the content form of one version written without a
// snapshot, for the commands that sign once after writing more (patch).

#include <optional>
#include <string>
#include <vector>

#include "content/manifest.h"
#include "publish/publish.h"

namespace kilnar {

// The manifest and the missing chunks of gameDir as `version`; everything
// PublishContent checks, nothing signed, no warning about the key or the
// lists.
PublishResult WriteContentForm(const std::string& gameDir, const std::string& version, const std::string& siteDir,
                               const ContentOptions& content);

// The versions a list's lines stand for, oldest first: a "*" line's target,
// a ">" line's version with the mark read as the launcher reads it (the
// first character of the version before it).
std::vector<std::string> ListedVersions(const std::string& list);

// The version whose files the deltas of `version` start from: the one the
// patch list names before it (the last listed one when it is not listed yet:
// it goes after that), or before that, the nearest that has a manifest in
// `channel`. None when no listed version before it has one.
std::optional<std::string> PreviousContentVersion(const std::string& channel, const std::string& version);

// The delta list of `manifest`'s version and the deltas it names new, from
// the files of `previous` (whose manifest is in `channel`): one for each file
// of `gameDir` at a path `previous` also holds with other bytes, unless the
// game rewrites it, or the delta is not smaller than the file's chunks. The
// old files are rebuilt from the channel's own chunks. The list inherits the
// previous list's deltas whose TO is a file still unchanged at its path. A
// list already published for the version is kept. What it wrote goes into
// `result`; a file whose delta cannot be made is a warning, never an error:
// the chunks serve it.
Result<void> WriteDeltaForm(const std::string& gameDir, const std::string& channel, const Manifest& manifest,
                            const std::string& previous, const ContentOptions& content, Published& result);

}  // namespace kilnar
