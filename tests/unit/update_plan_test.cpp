/*
 * Checks PlanUpdate, which walks an optional fresh-install list and the patch list from the
 * installed version into archive or jump steps and a final version. It also checks the plan's
 * BytesAfter and NextArchive, which size the remaining download from a Snapshot's file entries.
 * Shown flattens a plan, or its error code and blamed version, into one string so that a table row
 * compares a whole plan. Signing builds snapshots whose entries are found by the name "Thaldris_"
 * plus the version.
 */
#include "update/update_plan.h"

#include <gtest/gtest.h>

#include <climits>

#include "crypto/digest.h"

namespace kilnar {
namespace {

// A snapshot that signs the patches named, each with its size.
Snapshot Signing(std::initializer_list<std::pair<const char*, long long>> patches) {
  Snapshot s;
  s.serial = 1;
  for (const auto& [version, size] : patches)
    s.files.push_back({"Thaldris_" + std::string(version), size, Sha256Hex(version), {}, 0});
  return s;
}

// A plan as one line: "a:V" an archive, "j:V" a jump, "=V" where it ends;
// or "loop:V" / "invalid:V" when there is none.
std::string Shown(const Result<UpdatePlan>& plan) {
  // A refused plan shows as the error code's name and the version blamed, such as "loop:0.1.0001".
  if (!plan) return std::string(ErrorCodeName(plan.error().code)) + ":" + PlanErrorVersion(plan.error());
  std::string out;
  for (const auto& step : plan->steps) {
    out += step.kind == PlanStep::Kind::Jump ? "j:" : "a:";
    out += step.version;
    // "(f)" marks a step that comes from the fresh-install list.
    if (step.fresh) out += "(f)";
    out += " ";
  }
  return out + "=" + plan->finalVersion;
}

TEST(UpdatePlan, Steps) {
  struct Case {
    const char* name;
    std::optional<std::string> fresh;
    std::string patches;
    std::string installed;
    std::string plan;
  };
  const std::string list = "0.1.0050\n0.1.0051\n0.1.0052\n";
  // Traced rows: with installed 0.1.0000, the fresh list leads to 0.1.0050, and the patch list
  // goes on from there. A fresh list that does not name the installed version plans nothing. A
  // loop is reported at the first version reached twice, so "0.1.0001, 0.1.0002, 0.1.0003,
  // *0.1.0002" blames 0.1.0002. A list leading from 0.1.0050 back to 0.1.0000 loops across both
  // lists.
  const Case cases[] = {
      {"the rest of the list", std::nullopt, list, "0.1.0050", "a:0.1.0051 a:0.1.0052 =0.1.0052"},
      {"up to date", std::nullopt, list, "0.1.0052", "=0.1.0052"},
      {"not listed", std::nullopt, list, "0.1.0099", "=0.1.0099"},
      {"no line end at the end", std::nullopt, "0.1.0050\n0.1.0051", "0.1.0050", "a:0.1.0051 =0.1.0051"},
      {"a jump downloads nothing", std::nullopt, "0.1.0050\n*0.1.0060\n0.1.0061\n", "0.1.0050",
       "j:0.1.0060 a:0.1.0061 =0.1.0061"},
      {"a jump to a version the list lacks ends there", std::nullopt, "0.1.0050\n*0.1.0070\n", "0.1.0050",
       "j:0.1.0070 =0.1.0070"},
      {"a fresh install, then the patches", "0.1.0000\n0.1.0050\n", list, "0.1.0000",
       "a:0.1.0050(f) a:0.1.0051 a:0.1.0052 =0.1.0052"},
      {"a fresh list that does not name the version", "0.1.0001\n0.1.0050\n", list, "0.1.0000", "=0.1.0000"},
      {"a loop through a jump", std::nullopt, "0.1.0001\n0.1.0002\n*0.1.0001\n", "0.1.0001", "loop:0.1.0001"},
      {"a loop through plain lines", std::nullopt, "0.1.0001\n0.1.0002\n0.1.0003\n0.1.0001\n", "0.1.0001",
       "loop:0.1.0001"},
      {"a loop that starts further on", std::nullopt, "0.1.0001\n0.1.0002\n0.1.0003\n*0.1.0002\n", "0.1.0001",
       "loop:0.1.0002"},
      {"a list that names the version after itself", std::nullopt, "0.1.0051\n0.1.0051\n", "0.1.0051",
       "loop:0.1.0051"},
      {"a loop across the fresh list and the patch list", "0.1.0000\n0.1.0050\n", "0.1.0050\n0.1.0000\n",
       "0.1.0000", "loop:0.1.0000"},
      {"a version that cannot name a file", std::nullopt, "0.1.0051\n../x\n", "0.1.0051", "invalid:../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into c.fresh, which outlives the call.
    const auto fresh = c.fresh ? std::optional<std::string_view>(*c.fresh) : std::nullopt;
    EXPECT_EQ(Shown(PlanUpdate(fresh, c.patches, c.installed, nullptr)), c.plan);
  }
}

TEST(UpdatePlan, BytesAfter) {
  // The sizes are distinct, so every sum shows which archives were counted.
  const Snapshot signs = Signing({{"0.1.0051", 100}, {"0.1.0052", 20}, {"0.1.0053", 3}, {"0.1.0060", 4000}});
  const Snapshot huge = Signing({{"0.1.0051", 1}, {"0.1.0052", LLONG_MAX}, {"0.1.0053", 1}});
  const std::string list = "0.1.0050\n0.1.0051\n0.1.0052\n0.1.0053\n";
  struct Case {
    const char* name;
    std::string list;
    const Snapshot* snapshot;
    std::size_t step;  // the step whose archive downloads now
    long long bytes;
  };
  // BytesAfter(n) counts the archives after step n, not step n itself: from step 0, 20+3=23; from
  // step 1, 3; from step 2, 0. In the jump list the steps are a:0.1.0051, j:0.1.0059, a:0.1.0060,
  // so step 0 leaves 4000. Any archive missing from the snapshot, no snapshot at all, or LLONG_MAX
  // plus 1 gives -1.
  const Case cases[] = {
      {"the rest of the chain", list, &signs, 0, 23},
      {"the last but one", list, &signs, 1, 3},
      {"the last", list, &signs, 2, 0},
      {"a jump downloads nothing", "0.1.0050\n0.1.0051\n*0.1.0059\n0.1.0060\n", &signs, 0, 4000},
      {"an archive the snapshot does not list", list + "0.1.0054\n", &signs, 0, -1},
      {"no snapshot", list, nullptr, 0, -1},
      {"a sum past a long long", list, &huge, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = PlanUpdate(std::nullopt, c.list, "0.1.0050", c.snapshot);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->BytesAfter(c.step), c.bytes);
  }
}

// A fresh install's plan sizes the patches after it too: the time left
// covers the whole update.
TEST(UpdatePlan, AFreshInstallIsSizedToItsEnd) {
  const Snapshot signs = Signing({{"0.1.0050", 7}, {"0.1.0051", 100}, {"0.1.0052", 20}});
  const auto plan = PlanUpdate("0.1.0000\n0.1.0050\n", "0.1.0050\n0.1.0051\n0.1.0052\n", "0.1.0000", &signs);
  ASSERT_TRUE(plan);
  // Step 0 is the fresh 0.1.0050 archive (7 bytes), so only 100+20 follow it, and the next archive
  // is 0.1.0051.
  EXPECT_EQ(plan->BytesAfter(0), 120);
  ASSERT_NE(plan->NextArchive(0), nullptr);
  EXPECT_EQ(plan->NextArchive(0)->version, "0.1.0051");
}

// A long chain is planned whole, each version once.
TEST(UpdatePlan, ALongChain) {
  std::string list;
  // The list names v0 to v5000, 5001 lines, so starting from v0 gives 5000 steps.
  for (int i = 0; i <= 5000; ++i) list += "v" + std::to_string(i) + "\n";
  const auto plan = PlanUpdate(std::nullopt, list, "v0", nullptr);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.size(), 5000u);
  EXPECT_EQ(plan->finalVersion, "v5000");
}

}  // namespace
}  // namespace kilnar
