#pragma once
// kilnar-cli's view of a launcher session: the status lines and the download's
// progress for a person (one live line on a terminal, a line per tenth off
// it), or one JSON object a line for a program (--progress=json).

#include <memory>
#include <string>

#include "session/launcher_session.h"

namespace kilnar::cli {

enum class ProgressFormat { Text, Json };

std::shared_ptr<SessionReporter> MakePrinter(ProgressFormat format);

// Milliseconds since the command started (its printer was made): the "ms"
// of every JSON line, the last one's too.
long long CommandMs();

// A session on the current folder with kilnar-cli's deployment and store.
// Ctrl-C and SIGTERM set its stop flag; the signal handlers stay for the
// process's life.
std::shared_ptr<LauncherSession> OpenSession(SessionOptions options, std::shared_ptr<SessionReporter> reporter);

// Whether SIGINT or SIGTERM arrived.
bool Interrupted();

}  // namespace kilnar::cli
