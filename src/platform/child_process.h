#pragma once
// A child process whose standard output comes back through a pipe.

#include <optional>
#include <string>
#include <vector>

namespace kilnar {

struct ReadingChild {
  int pid = -1;
  int fd = -1;  // the read end of its standard output; the caller closes it
};

// Starts `program` (an absolute path) with `args`: standard input /dev/null,
// standard output a pipe to us, standard error shared. Nothing when it did
// not start.
std::optional<ReadingChild> StartReading(const std::string& program, const std::vector<std::string>& args);

// Waits for `pid` at most `ms` milliseconds (negative: for as long as it
// takes). Its exit code; -1 when it was killed by a signal or has not ended.
int WaitChild(int pid, int ms);

}  // namespace kilnar
