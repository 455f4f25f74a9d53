// Stands in for the running game: holds the game-running probe until killed.
#include <unistd.h>

#include <cstdio>

#include "platform/game_probe.h"

int main() {
  const int fd = kilnar::HoldGameProbe();
  if (fd < 0) {
    std::printf("busy\n");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
