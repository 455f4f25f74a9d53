#pragma once
// Inside publish/: the content form of one version written without a
// snapshot, for the commands that sign once after writing more (patch).

#include <string>

#include "publish/publish.h"

namespace kilnar {

// The manifest and the missing chunks of gameDir as `version`; everything
// PublishContent checks, nothing signed, no warning about the key or the
// lists.
PublishResult WriteContentForm(const std::string& gameDir, const std::string& version, const std::string& siteDir,
                               const ContentOptions& content);

}  // namespace kilnar
