/*
 * Builds one real install that verify and repair tests share: two game versions are written into a
 * temporary folder, published to a site with the kilnar-publish program and PublishContent, served
 * by a DevServer and installed into `game` by running `kilnar-cli update`. A pristine copy,
 * `game-ref`, is taken after the install so that Reset can restore the game folder between tests.
 * The Cli helpers build each run's environment from the server's URL, the public key and a config
 * folder. The free functions take and compare snapshots of folders and find the manifest chunk
 * that holds a byte.
 */
#include "support/content_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "publish/publish.h"

namespace kilnar::test {
namespace {

namespace fs = std::filesystem;

// The message carries the exit code and both outputs, so a failed setup step shows why.
void Require(const ProcessResult& run, const std::string& what) {
  if (run.exitCode != 0)
    throw std::runtime_error(what + " failed (" + std::to_string(run.exitCode) + "): " + run.out + run.err);
}

// Adds execute for owner, group and others, keeping the other bits.
void MakeExecutable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
}

// Gives the owner every right on everything under `root` (links left alone),
// so that a folder a test made unreadable can be removed.
void OpenUp(const fs::path& root) {
  std::error_code ec;
  // Errors are kept in `ec` rather than thrown, and a root that is a link or missing is left
  // alone.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  // Any iterator error ends the walk quietly, so what cannot be reached is not opened up.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Skipping links keeps permissions from following them out of the tree.
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

ContentInstall::ContentInstall() {
  // The studio's two versions. 0.1.0011 changes the settings and the
  // executable and adds the nested map; the big file stays as it was, so
  // that its chunks are shared by both manifests and only the first patch
  // carries it (packing it is most of what the fixture costs).
  const std::string big = TestBytes(kBigSize, 7);
  // v0 holds only an empty file and is the base of the first patch, from nothing to 0.1.0010.
  m_dir.Write("v0/.keep", "");
  m_dir.Write("v10/Data/game.ver", std::string(kOldVersion) + "\n");
  m_dir.Write("v10/Data/terrain.pak", big);
  m_dir.Write("v10/Data/Config/cfg.ini", "[Video]\nWindow=0\n");
  MakeExecutable(m_dir.Write("v10/Bin64/thaldris.x64", "#!/bin/sh\necho game 10\n"));
  m_dir.Write("v10/Data/readme.txt", "Thaldris\n");
  m_dir.Write("v11/Data/game.ver", std::string(kVersion) + "\n");
  m_dir.Write("v11/Data/terrain.pak", big);
  m_dir.Write("v11/Data/Config/cfg.ini", "[Video]\nWindow=1\n");
  MakeExecutable(m_dir.Write("v11/Bin64/thaldris.x64", "#!/bin/sh\necho game 11\n"));
  m_dir.Write("v11/Data/Maps/North/field.map", TestBytes(70000, 9, true));
  m_dir.Write("v11/Data/readme.txt", "Thaldris\n");
  const auto launcherBuild = m_dir.Write("build/Kilnar", "#!/bin/sh\nexit 0\n# launcher 1.0.0.0\n");
  MakeExecutable(launcherBuild);

  // keygen prints the public key on its first line; that line becomes m_publicKey.
  const auto keygen = Publish({"keygen", keyFile()});
  Require(keygen, "kilnar-publish keygen");
  m_publicKey = keygen.out.substr(0, keygen.out.find('\n'));
  const std::string privateKey = ReadFile(keyFile());
  const std::string siteDir = site().string();

  // The channel's version file is written before anything is published into the channel.
  m_dir.Write("site/ThaldrisLoader/Beta/ThaldrisE.ver", std::string("0.1.0000\n") + kOldVersion + "\n");
  Require(
      Publish({"launcher", (m_dir / "build").string(), "--version", "1.0.0.0", "--site", siteDir, "--key", keyFile()}),
      "kilnar-publish launcher");
  // PublishContent returns an expected-like value rather than an exit code, so it gets its own
  // check.
  const auto content = [&](const char* folder, const char* version) {
    auto published = PublishContent((m_dir / folder).string(), version, siteDir, privateKey);
    if (!published) throw std::runtime_error(std::string("content of ") + version + ": " + published.error().message);
  };
  // Each version's patch is published before its content form, the older version first.
  Require(Publish({"patch", (m_dir / "v0").string(), (m_dir / "v10").string(), "--version", kOldVersion, "--site",
                   siteDir, "--key", keyFile()}),
          "kilnar-publish patch 0.1.0010");
  content("v10", kOldVersion);
  Require(Publish({"patch", (m_dir / "v10").string(), (m_dir / "v11").string(), "--version", kVersion, "--site",
                   siteDir, "--key", keyFile()}),
          "kilnar-publish patch 0.1.0011");
  content("v11", kVersion);

  // Started before the update, since CliOptions takes the URL from the running server.
  Serve();
  // The game folder already holds a launcher before the update runs.
  m_dir.Write("game/Kilnar", "the installed launcher");
  Require(Cli({"update"}), "kilnar-cli update");
  // A zero exit code alone is not trusted: the installed version file must name kVersion.
  if (ReadFile(game() / "Data/game.ver") != std::string(kVersion) + "\n")
    throw std::runtime_error("the update did not install " + std::string(kVersion));
  // Links are copied as links, so Reset restores them unchanged.
  fs::copy(game(), m_dir / "game-ref", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

ContentInstall::~ContentInstall() {
  // The body runs before any member is destroyed, so the folder is opened up while m_dir still
  // exists.
  m_server.reset();
  OpenUp(m_dir.path());
}

fs::path ContentInstall::channel() const { return site() / "ThaldrisLoader/Beta"; }

// Any version other than kOldVersion maps to v11.
fs::path ContentInstall::published(const std::string& version) const {
  return m_dir / (version == kOldVersion ? "v10" : "v11");
}

Manifest ContentInstall::manifest() const {
  // Reads the manifest file straight from the channel folder, not through the server.
  auto m = ParseManifest(ReadFile(channel() / ManifestServerName(kVersion)));
  if (!m) throw std::runtime_error("the published manifest does not parse: " + m.error().message);
  return *m;
}

void ContentInstall::StopServer() { m_server.reset(); }

// Does nothing while a server runs; otherwise passes the port last seen, 0 on the first start, and
// then keeps the port the server reports.
void ContentInstall::Serve() {
  if (m_server) return;
  m_server = std::make_unique<DevServer>(site().string(), "", m_port);
  m_port = m_server->port();
}

void ContentInstall::Reset() const {
  // Opens up first so remove_all is not blocked by modes a test left behind.
  OpenUp(game());
  fs::remove_all(game());
  fs::copy(m_dir / "game-ref", game(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::vector<std::string> ContentInstall::CliArgv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{CliPath(), "-C", game().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessOptions ContentInstall::CliOptions(bool keyed, const std::string& config) const {
  ProcessOptions options;
  // With the server stopped, the URL is built from the remembered port, so the CLI is pointed at
  // the same address with nothing listening there.
  const std::string url = m_server ? m_server->Url() : "http://127.0.0.1:" + std::to_string(m_port);
  // Unkeyed runs get the variable set to an empty value rather than left out.
  options.env = {{"KILNAR_WEB_SERVER", url},
                 {"XDG_CONFIG_HOME", (m_dir / config).string()},
                 {"KILNAR_UPDATE_KEY", keyed ? m_publicKey : ""},
                 {"KILNAR_RETRY_PAUSE_MS", "10"}};
  return options;
}

ProcessResult ContentInstall::Cli(const std::vector<std::string>& args, bool keyed, const std::string& config) const {
  return RunProcess(CliArgv(args), CliOptions(keyed, config));
}

ProcessResult ContentInstall::Publish(const std::vector<std::string>& args) const {
  // kilnar-publish is taken from the folder that holds the CLI, and runs with default process
  // options.
  std::vector<std::string> argv{(fs::path(CliPath()).parent_path() / "kilnar-publish").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// Follows no link; paths that fail lstat are skipped, and an iteration error ends the image early
// without an error.
std::map<std::string, FolderEntry> FolderImage(const fs::path& root) {
  std::map<std::string, FolderEntry> image;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    FolderEntry e;
    // Keeps the permission bits plus setuid, setgid and sticky, dropping the type bits.
    e.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      e.kind = 'f';
      e.content = ReadFile(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      // A broken link still records its target.
      e.content = fs::read_symlink(it->path(), ec).string();
    } else {
      e.kind = '?';
    }
    // Keys use '/' separators, so they compare directly with manifest paths.
    image.emplace(fs::relative(it->path(), root).generic_string(), std::move(e));
  }
  return image;
}

// The first paths checked are those of `a`, in map order, and for each of them kind, then mode,
// then content; only then are paths found only in `b` reported.
std::string ImageDifference(const std::map<std::string, FolderEntry>& a, const std::map<std::string, FolderEntry>& b) {
  for (const auto& [path, entry] : a) {
    const auto other = b.find(path);
    if (other == b.end()) return path + ": gone";
    if (other->second.kind != entry.kind) return path + ": another kind";
    if (other->second.mode != entry.mode) return path + ": another mode";
    if (other->second.content != entry.content)
      return path + ": " + FirstDifference(entry.content, other->second.content);
  }
  for (const auto& [path, entry] : b)
    if (a.find(path) == a.end()) return path + ": new";
  return {};
}

std::string ChunkAt(const Manifest& manifest, const std::string& path, long long offset) {
  const ManifestFile* file = manifest.Find(path);
  long long at = 0;
  // A missing file walks an empty list and yields "".
  for (const ManifestChunk& chunk : file != nullptr ? file->chunks : std::vector<ManifestChunk>{}) {
    // Lengths 100 then 50: offset 120 fails 120 < 100, then passes 120 < 150, giving the second
    // chunk; an offset at or past the end yields "".
    if (offset < at + chunk.length) return chunk.sha256;
    at += chunk.length;
  }
  return {};
}

}  // namespace kilnar::test
