#pragma once
// The exit codes of kilnar-cli's commands. Named once here: the launcher
// reads them back from the elevated `kilnar-cli update` it starts.

namespace kilnar {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;        // a download, digest, signature, unpack, sign-in or store failure
inline constexpr int kExitUnreachable = 2;   // the game web server could not be reached
inline constexpr int kExitRestarted = 3;     // a new launcher was installed and started
inline constexpr int kExitNotWritable = 4;   // the game folder is not writable
inline constexpr int kExitNotReadable = 4;   // verify: the game folder cannot be read
inline constexpr int kExitNoRememberedPassword = 5;
inline constexpr int kExitGameRunning = 6;
inline constexpr int kExitUsage = 64;   // EX_USAGE
inline constexpr int kExitConfig = 78;  // EX_CONFIG: a malformed deployment setting
inline constexpr int kExitStopped = 130;  // interrupted (SIGINT, SIGTERM)

}  // namespace kilnar
