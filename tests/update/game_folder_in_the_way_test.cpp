// A patch whose file the game folder keeps out: a folder standing where the
// file goes, a link where one of its folders goes, a file where a folder goes.
// The real update (kilnar-cli update against the dev server) fails without
// moving the version, says it could not write the game's files, and points
// the player to the check of the game files (the window's settings dialog)
// and kilnar-cli to `kilnar-cli repair`. Unpacked in place (no key) and staged
// (a signed archive, unpacked as it arrives), the same.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <functional>
#include <string>

#include "support/dev_server.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"
#include "update/status_texts.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

struct InTheWayCase {
  const char* name;
  bool keyed;
  // Plants the obstacle in the game folder; `outside` is a folder beyond it.
  std::function<void(const fs::path& game, const fs::path& outside)> plant;
};

void PrintTo(const InTheWayCase& c, std::ostream* out) { *out << c.name; }

class GameFolderInTheWayTest : public ::testing::TestWithParam<InTheWayCase> {
 protected:
  fs::path game() const { return m_dir / "game"; }
  test::TempDir m_dir;
};

TEST_P(GameFolderInTheWayTest, TheUpdateSaysSoAndSuggestsTheCheck) {
  const InTheWayCase& c = GetParam();
  test::Site site(m_dir / "site");
  site.Write("Kilnar.ver", "1.0.0.1");
  site.Write("Thaldris.ver", "0.1.0050\n0.1.0051\n");
  std::string key;
  if (c.keyed) key = site.SignWithNewKey().publicBase64;
  site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/Maps/North/map.dat", "map 51"}});
  if (c.keyed) site.Snapshot();
  m_dir.Write("game/Data/game.ver", "0.1.0050\n");
  fs::create_directories(m_dir / "outside");
  c.plant(game(), m_dir / "outside");

  test::DevServer server((m_dir / "site").string());
  test::ProcessOptions options;
  options.env = {{"KILNAR_WEB_SERVER", server.Url()},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_UPDATE_KEY", key}};
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);

  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string status =
      "Ошибка записи v.0.1.0051: не удаётся записать файлы игры" + std::string(texts::kCheckGameFilesHint);
  EXPECT_NE(run.out.find(status), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("kilnar-cli: " + status), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("'kilnar-cli repair'"), std::string::npos) << run.err;
  EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0050\n");
  EXPECT_TRUE(fs::is_empty(m_dir / "outside"));
}

void FolderWhereTheFileGoes(const fs::path& game, const fs::path&) {
  fs::create_directories(game / "Data/Maps/North/map.dat/screens");
}
void LinkWhereAFolderGoes(const fs::path& game, const fs::path& outside) {
  fs::create_directories(game / "Data/Maps");
  fs::create_directory_symlink(outside, game / "Data/Maps/North");
}
void FileWhereAFolderGoes(const fs::path& game, const fs::path&) {
  fs::create_directories(game / "Data/Maps");
  std::ofstream(game / "Data/Maps/North", std::ios::binary) << "a file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GameFolderInTheWayTest,
    ::testing::Values(InTheWayCase{"FolderWhereTheFileGoesInPlace", false, FolderWhereTheFileGoes},
                      InTheWayCase{"FolderWhereTheFileGoesStaged", true, FolderWhereTheFileGoes},
                      InTheWayCase{"LinkWhereAFolderGoesInPlace", false, LinkWhereAFolderGoes},
                      InTheWayCase{"LinkWhereAFolderGoesStaged", true, LinkWhereAFolderGoes},
                      InTheWayCase{"FileWhereAFolderGoesInPlace", false, FileWhereAFolderGoes},
                      InTheWayCase{"FileWhereAFolderGoesStaged", true, FileWhereAFolderGoes}),
    [](const ::testing::TestParamInfo<InTheWayCase>& row) { return std::string(row.param.name); });

// A failure that the game folder has no part in suggests nothing.
TEST(GameCheckHint, OnlyWhereTheGameFolderKeepsAFileOut) {
  using texts::UpdateSubject;
  EXPECT_TRUE(texts::SuggestsGameCheck(UpdateSubject::Archive, ErrorCode::Disk));
  for (ErrorCode code : {ErrorCode::Damaged, ErrorCode::Digest, ErrorCode::Unreachable, ErrorCode::NoSpace,
                         ErrorCode::NotWritable, ErrorCode::Invalid}) {
    EXPECT_FALSE(texts::SuggestsGameCheck(UpdateSubject::Archive, code)) << ErrorCodeName(code);
    EXPECT_EQ(texts::FailureText(UpdateSubject::Archive, code, "0.1.0051").find(texts::kCheckGameFilesHint),
              std::string::npos);
  }
  EXPECT_FALSE(texts::SuggestsGameCheck(UpdateSubject::Launcher, ErrorCode::Disk));
}

}  // namespace
}  // namespace kilnar
