/*
 * Checks BytesAfter, which takes a version list, the version whose archive is downloading now and
 * a snapshot, and totals the signed sizes of the archives still to come after that version. The
 * first test is a table of cases in which std::nullopt means no total is promised. The second test
 * shows that the total is dropped once the chain runs past kMaxPlannedSteps.
 */
#include "update/chain_plan.h"

#include <gtest/gtest.h>

#include <climits>

#include "crypto/digest.h"

namespace kilnar {
namespace {

// A snapshot that signs the patches named, each with its size.
Snapshot Signing(std::initializer_list<std::pair<const char*, long long>> patches) {
  // Each signed file is named after its version, with the digest of the version text, no pieces
  // and the snapshot's serial set to one.
  Snapshot s;
  s.serial = 1;
  for (const auto& [version, size] : patches) s.files.push_back({"Thaldris_" + std::string(version), size, Sha256Hex(version), {}, 0});
  return s;
}

TEST(ChainPlan, BytesAfter) {
  // The sizes are distinct, so each sum shows which archives it counted. From 0.1.0051 the rest of
  // the list is 0.1.0052 and 0.1.0053, so 20 + 3 = 23.
  const Snapshot signs = Signing({{"0.1.0051", 100}, {"0.1.0052", 20}, {"0.1.0053", 3}, {"0.1.0060", 4000}});
  const std::string list = "0.1.0050\n0.1.0051\n0.1.0052\n0.1.0053\n";
  struct Case {
    const char* name;
    std::string list;
    std::string current;  // the version whose archive downloads now
    const Snapshot* snapshot;
    std::optional<long long> bytes;
  };
  // LLONG_MAX plus the one byte of the next archive cannot fit in a long long, so the total from
  // 0.1.0051 must come back empty rather than wrap.
  const Snapshot huge = Signing({{"0.1.0052", LLONG_MAX}, {"0.1.0053", 1}});
  // A version the list does not name gives 0, but a listed archive the snapshot lacks gives no
  // total. A line starting with '*' adds nothing itself, so 0.1.0060 alone counts its 4000.
  const Case cases[] = {
      {"the rest of the list", list, "0.1.0051", &signs, 23},
      {"the last but one", list, "0.1.0052", &signs, 3},
      {"the list ends after it", list, "0.1.0053", &signs, 0},
      {"the list ends without a line end", "0.1.0051\n0.1.0052", "0.1.0051", &signs, 20},
      {"not listed: the chain ends", list, "0.1.0099", &signs, 0},
      {"a jump downloads nothing and goes on", "0.1.0051\n*0.1.0059\n0.1.0060\n", "0.1.0051", &signs, 4000},
      {"a jump to a version the list does not name ends it", "0.1.0051\n*0.1.0070\n", "0.1.0051", &signs, 0},
      {"an archive the snapshot does not list", list + "0.1.0054\n", "0.1.0051", &signs, std::nullopt},
      {"no snapshot", list, "0.1.0051", nullptr, std::nullopt},
      {"a version that cannot name a file", "0.1.0051\n../x\n", "0.1.0051", &signs, std::nullopt},
      {"a chain that comes back", "0.1.0051\n0.1.0052\n*0.1.0051\n", "0.1.0051", &signs, std::nullopt},
      {"a list that names the running version next", "0.1.0051\n0.1.0051\n", "0.1.0051", &signs, std::nullopt},
      {"a sum past a long long", list, "0.1.0051", &huge, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesAfter(c.list, c.current, c.snapshot), c.bytes);
  }
}

// A list longer than the plan follows: no total is promised, and it ends.
TEST(ChainPlan, ALongerChainThanItFollows) {
  Snapshot s;
  std::string list;
  // Builds kMaxPlannedSteps + 2 versions of one byte each, so a total equals the number of steps
  // counted.
  for (int i = 0; i <= kMaxPlannedSteps + 1; ++i) {
    const std::string version = "v" + std::to_string(i);
    list += version + "\n";
    s.files.push_back({"Thaldris_" + version, 1, Sha256Hex(version), {}, 0});
  }
  // From v0 there are kMaxPlannedSteps + 1 steps, one too many. From v2 there are kMaxPlannedSteps
  // - 1 steps, at one byte each.
  EXPECT_EQ(BytesAfter(list, "v0", &s), std::nullopt);
  EXPECT_EQ(BytesAfter(list, "v2", &s), kMaxPlannedSteps - 1);
}

}  // namespace
}  // namespace kilnar
