/*
 * Publishes patch and launcher archives into a site's channel folder, and checks a site the way a
 * launcher would read it. PublishPatch compares two game folders, writes the content form first
 * when a key is given, then a 7z archive of the changed files, its MD5 file and its signature, and
 * appends the version to the patch list last. PublishLauncher archives the one executable and
 * writes the launcher version file. Both end in WithSnapshot, which signs the folder's snapshot
 * only when there is a key. CheckSite walks every chain the lists allow through the launcher's own
 * planner, checks each archive it reaches once, then adds the snapshot's and the content's
 * problems.
 */
#include "publish/publish.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "publish/chunk_store.h"
#include "publish/content_form.h"
#include "update/extract.h"
#include "update/launcher_version.h"
#include "update/server_files.h"
#include "update/update_plan.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// The server's names as paths and texts here.
const std::string kMd5(kChecksumSuffix);
const std::string kSig(kSignatureSuffix);
const std::string kPatchList(kPatchListFile);
const std::string kFreshList(kFreshListFile);
const std::string kLauncherList(kLauncherVersionFile);

namespace fs = std::filesystem;

// Relative names of the regular files below `dir`, with "/" separators.
std::map<std::string, fs::path> FilesBelow(const fs::path& dir) {
  std::map<std::string, fs::path> files;
  // A missing folder yields an empty map. The iterator takes no error_code, so an unreadable
  // subfolder throws. is_regular_file follows links, so a link to a regular file is listed too.
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).generic_string()] = e.path();
  return files;
}

// A 7z archive of `files` (name in the archive -> file on disk), LZMA2.
bool WriteArchive(const fs::path& target, const std::map<std::string, fs::path>& files, std::string& error) {
  // Everything is written to a temporary name and renamed only on success, so a failed write never
  // leaves a partial archive under the served name.
  const fs::path tmp = TemporaryName(target);
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_format_option(a, "7zip", "compression", "lzma2");
  archive_write_set_format_option(a, "7zip", "compression-level", "6");
  bool ok = archive_write_open_filename(a, tmp.c_str()) == ARCHIVE_OK;
  for (auto it = files.begin(); ok && it != files.end(); ++it) {
    struct stat st {};
    // stat follows links, so the entry takes the size, mode and mtime of the file the path leads
    // to.
    ok = ::stat(it->second.c_str(), &st) == 0;
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, it->first.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // Only the permission bits are kept; the file type is set to regular above.
    archive_entry_set_perm(entry, st.st_mode & 0777);
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    archive_entry_set_size(entry, st.st_size);
    ok = archive_write_header(a, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    const std::string data = ReadAll(it->second);
    // The file is read whole into memory. An empty file gets its header and no data call.
    if (ok && !data.empty()) ok = archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  }
  // The message is taken before closing, so the first failure's reason is the one reported.
  if (!ok) error = archive_error_string(a) != nullptr ? archive_error_string(a) : "cannot write the archive";
  // Close runs even after a failure. Its result is ANDed in, so a failed close also fails the
  // write.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  std::error_code ec;
  if (ok) fs::rename(tmp, target, ec);
  if (!ok || ec) {
    // On any failure the temporary file is removed and the target stays as it was.
    fs::remove(tmp, ec);
    if (error.empty()) error = "cannot write " + target.string();
    return false;
  }
  return true;
}

bool SignInto(const fs::path& archive, const std::string& serverName, const std::string& version,
              const std::string& privateKeyPem, std::string& error) {
  // Without a key nothing is signed and this counts as success.
  if (privateKeyPem.empty()) return true;
  // The statement binds the server name, the version and the SHA-256 of the archive's bytes, so
  // any later change to the archive breaks the signature.
  const auto signature = SignStatement(privateKeyPem, SignatureStatement(serverName, version, Sha256Hex(ReadAll(archive))));
  if (!signature) {
    error = "the key cannot sign";
    return false;
  }
  return WriteAtomically(archive.string() + kSig, *signature + "\n");
}

// The version a list line names: without its mark.
std::string LineVersion(const std::string& line) {
  // Only one leading mark is stripped: "*1.2" and ">1.2" both give "1.2". An empty line gives "".
  if (!line.empty() && (line.front() == '*' || line.front() == '>')) return line.substr(1);
  return line;
}

// The loop through `at` in `list`, named by its least version: walks that
// enter one loop from different starts meet it at different versions, and
// it is told once. `at` itself when `list` alone does not lead back to it
// (a loop through both lists).
std::string LoopName(std::string_view list, const std::string& at) {
  std::set<std::string> seen;
  std::string version = at;
  std::string least = at;
  // The walk stops at the first version seen twice, or earlier at a step that is neither Next nor
  // Jump.
  while (seen.insert(version).second) {
    const VersionStep step = LookUpNextVersion(list, version);
    if (step.kind != VersionStep::Kind::Next && step.kind != VersionStep::Kind::Jump) return at;
    version = step.version;
    least = std::min(least, version);
  }
  // Example: with a→b→c→a, starting at b visits b, c, a and returns to b, giving "a". Starting at
  // c also gives "a", so both starts share one key. Returning to a version other than `at` means
  // `at` only leads into the loop, and `at` is returned.
  return version == at ? least : at;
}

// Why the launcher could not unpack `archive`, or nothing when it can: the
// archive is unpacked, as the launcher would, into a folder of our own made
// for it and removed afterwards.
std::optional<std::string> UnpackProblem(const fs::path& archive) {
  std::string probe = (fs::temp_directory_path() / "kilnar-check-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer of the string.
  if (::mkdtemp(probe.data()) == nullptr) return "cannot make a folder to unpack it into";
  const ExtractResult unpacked = ExtractArchive(archive.string(), probe);
  std::error_code ec;
  // The folder is removed before the result is looked at, whether the unpack worked or not.
  fs::remove_all(probe, ec);
  if (unpacked) return std::nullopt;
  // The extractor's error code picks the wording, and its own message follows after the colon.
  const char* kind = unpacked.error().code == ErrorCode::Unsupported ? "the launcher's reader does not support it"
                     : unpacked.error().code == ErrorCode::Empty     ? "it yields no file"
                                                                     : "the launcher cannot unpack it";
  return std::string(kind) + ": " + unpacked.error().message;
}

// Ends a publish that wrote its files: with a key, the folder's snapshot
// follows them.
PublishResult WithSnapshot(Published done, const std::string& siteDir, const std::string& privateKeyPem,
                           const SnapshotOptions& options) {
  if (privateKeyPem.empty()) return done;
  PublishResult snapshot = WriteSnapshot(siteDir, privateKeyPem, options);
  if (!snapshot) {
    std::string written;
    for (const auto& name : done.written) written += (written.empty() ? "" : ", ") + name;
    // The names already written are listed because they stay on disk without a snapshot that names
    // them.
    return Fail(snapshot.error().code, snapshot.error().message + " (written before it: " + written + ")");
  }
  // The snapshot's warnings and names follow the publish's own, keeping the order in which things
  // were written.
  done.warnings.insert(done.warnings.end(), snapshot->warnings.begin(), snapshot->warnings.end());
  done.written.insert(done.written.end(), snapshot->written.begin(), snapshot->written.end());
  return done;
}

}  // namespace

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as an empty string, so callers that must tell the two apart
  // test existence separately.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces `path` whole: a temporary file of its own name, synced, then a
// rename; two writers never share a temporary file.
bool WriteAtomically(const fs::path& path, const std::string& content) { return WriteFileDurably(path, content); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on '\n' only: "a\n\nb\n" gives "a", "", "b", with no empty entry after the final line
  // end. A '\r' stays in its line.
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string ChannelDir(const std::string& siteDir) { return (fs::path(siteDir) / kChannelFolder).string(); }

PublishResult PublishPatch(const std::string& oldDir, const std::string& newDir, const std::string& version,
                           const std::string& siteDir, const std::string& privateKeyPem,
                           const SnapshotOptions& snapshot, const ContentOptions& content) {
  Published result;
  std::string error;
  // '\r' is refused here besides IsUsableVersion's own checks, since a launcher reading the list
  // would stop at it.
  if (!IsUsableVersion(version) || version.find('\r') != std::string::npos)
    return Fail(ErrorCode::Invalid,
                "\"" + version + "\" cannot be a version: 1 to 63 bytes, no separators or control characters");
  const fs::path channel = ChannelDir(siteDir);
  fs::create_directories(channel);
  const fs::path listPath = channel / kPatchList;
  std::string list = ReadAll(listPath);
  // This is a plain substring search, not a line match: "1.2" is refused when "1.20" is listed,
  // because the launcher also finds the first occurrence of the text.
  if (list.find(version) != std::string::npos)
    return Fail(ErrorCode::Invalid, "version " + version + " is already listed, or occurs inside a listed text");
  const auto before = FilesBelow(oldDir);
  const auto after = FilesBelow(newDir);
  if (after.empty()) return Fail(ErrorCode::Invalid, "no files in " + newDir);
  std::map<std::string, fs::path> changed;
  for (const auto& [name, path] : after) {
    const auto old = before.find(name);
    // Sizes are compared first, so files of different sizes are never read.
    if (old == before.end() || fs::file_size(old->second) != fs::file_size(path) ||
        ReadAll(old->second) != ReadAll(path))
      changed[name] = path;
  }
  for (const auto& [name, path] : before)
    if (!after.count(name)) result.warnings.push_back(name + " was deleted; a patch cannot delete it");
  // Launchers take an archive that yields nothing for a failed unpack.
  if (changed.empty())
    return Fail(ErrorCode::Empty, "nothing changed between " + oldDir + " and " + newDir + ": no patch to publish" +
                                      (result.warnings.empty() ? "" : " (files deleted, which a patch cannot delete)"));

  // The content form first: a folder it refuses (a link in it, or other
  // content under a manifest already published for this version) publishes
  // no patch either, and the one snapshot below lists both.
  if (!privateKeyPem.empty()) {
    // Without a key no content form is written, since its manifest would go unsigned.
    auto form = WriteContentForm(newDir, version, siteDir, content);
    if (!form) return form;
    result.warnings.insert(result.warnings.end(), form->warnings.begin(), form->warnings.end());
    result.newChunks = form->newChunks;
    result.newChunkBytes = form->newChunkBytes;
    result.newDeltas = form->newDeltas;
    result.newDeltaBytes = form->newDeltaBytes;
    // The form's names are moved in first, so written lists them before the archive's.
    result.written = std::move(form->written);
  }
  const std::string serverName = PatchServerName(version);
  const fs::path archive = channel / serverName;
  if (!WriteArchive(archive, changed, error)) return Fail(ErrorCode::Disk, error);
  // The archive, its MD5 and its signature all exist before the list names the version, so a
  // launcher never reads a version whose archive is missing.
  if (!WriteAtomically(archive.string() + kMd5, *FileMd5Hex(archive.string())) ||
      !SignInto(archive, serverName, version, privateKeyPem, error))
    return Fail(error.empty() ? ErrorCode::Disk : ErrorCode::Invalid,
                error.empty() ? "cannot write next to " + archive.string() : error);
  // A list without a final line end gets one first: "1.0" becomes "1.0\n1.1\n".
  if (!list.empty() && list.back() != '\n') list += '\n';
  list += version + "\n";
  if (!WriteAtomically(listPath, list)) return Fail(ErrorCode::Disk, "cannot write " + listPath.string());
  for (const std::string& name : {serverName, serverName + kMd5}) result.written.push_back(name);
  if (!privateKeyPem.empty()) result.written.push_back(serverName + kSig);
  result.written.push_back(kPatchList);
  // With a key, the snapshot is signed after the list, so it covers every file this publish wrote.
  return WithSnapshot(std::move(result), siteDir, privateKeyPem, snapshot);
}

PublishResult PublishLauncher(const std::string& buildDir, const std::string& version, const std::string& siteDir,
                              const std::string& privateKeyPem, const SnapshotOptions& snapshot) {
  Published result;
  std::string error;
  // Unlike patch versions, launcher versions also refuse '\n' explicitly, because the launcher
  // version file holds the bare version.
  if (!IsUsableVersion(version) || version.find('\r') != std::string::npos || version.find('\n') != std::string::npos)
    return Fail(ErrorCode::Invalid, "\"" + version + "\" cannot be a launcher version");
  // Launchers take only a newer launcher, ordered number by number.
  if (!CompareLauncherVersions(version, version))
    return Fail(ErrorCode::Invalid, "\"" + version +
                                        "\" is no launcher version of dot-separated numbers (1.0.0.2): launchers "
                                        "could not tell it newer than theirs and would never take it");
  const fs::path executable = fs::path(buildDir) / std::string(kLauncherExecutable);
  if (!fs::is_regular_file(executable)) return Fail(ErrorCode::Invalid, "no " + executable.string());
  const fs::path channel = ChannelDir(siteDir);
  fs::create_directories(channel);
  const std::string serverName = LauncherServerName(version);
  const fs::path archive = channel / serverName;
  // The archive holds the one executable under its own file name.
  if (!WriteArchive(archive, {{std::string(kLauncherExecutable), executable}}, error))
    return Fail(ErrorCode::Disk, error);
  if (!SignInto(archive, serverName, version, privateKeyPem, error))
    return Fail(error.empty() ? ErrorCode::Disk : ErrorCode::Invalid,
                error.empty() ? "cannot write " + serverName + kSig : error);
  // The whole body is the version: no line end.
  if (!WriteAtomically(channel / kLauncherList, version)) return Fail(ErrorCode::Disk, "cannot write " + kLauncherList);
  result.written = {serverName, kLauncherList};
  // The signature's name goes right after the archive's, giving the order archive, signature,
  // version file.
  if (!privateKeyPem.empty()) result.written.insert(result.written.begin() + 1, serverName + kSig);
  return WithSnapshot(std::move(result), siteDir, privateKeyPem, snapshot);
}

Result<std::string> WriteNewKeyPair(const std::string& privatePath) {
  const auto keys = GenerateKeyPair();
  if (!keys) return Fail(ErrorCode::Invalid, "cannot make a key");
  // O_EXCL refuses an existing file, so an existing key is never overwritten. Mode 0600 leaves the
  // private key readable by its owner only.
  const int fd = ::open(privatePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrorCode::NotWritable, "cannot create " + privatePath + " (it must not exist yet)");
  // One write call. A short write counts as failure.
  const bool written = ::write(fd, keys->privatePem.data(), keys->privatePem.size()) ==
                       static_cast<ssize_t>(keys->privatePem.size());
  ::close(fd);
  if (!written) {
    ::unlink(privatePath.c_str());
    return Fail(ErrorCode::Disk, "cannot write " + privatePath);
  }
  // Only the public half is returned; the private half exists only in the file.
  return keys->publicBase64;
}

std::vector<SiteProblem> CheckSite(const std::string& siteDir, const std::string& publicKeyBase64,
                                   const std::string& archiveKeyBase64, bool deepContent) {
  // A set of keys names no one key for the archives' own signatures: only
  // --archive-key does then.
  const std::string archiveKey =
      !archiveKeyBase64.empty() ? archiveKeyBase64 : IsPublicKey(publicKeyBase64) ? publicKeyBase64 : std::string();
  std::vector<SiteProblem> problems;
  const fs::path channel = ChannelDir(siteDir);
  auto add = [&](const std::string& file, int line, const std::string& message) {
    problems.push_back({file, line, message});
  };
  const std::string patchList = ReadAll(channel / kPatchList);
  const std::string freshList = ReadAll(channel / kFreshList);
  // ReadAll gives "" for a missing file, so the patch list's existence is tested on its own.
  if (!fs::exists(channel / kPatchList)) add(kPatchList, 0, "missing");
  // A list a launcher does not take as one: it stops there.
  for (const auto& [file, text] : {std::pair{kPatchList, patchList}, std::pair{kFreshList, freshList}})
    if (const auto form = CheckVersionListForm(text); !form) add(file, 0, form.error().message);
  // The signature a launcher with the key would look for.
  auto checkSignature = [&](const std::string& name, const std::string& version) {
    if (archiveKey.empty()) return;
    const std::string sig = ReadAll(channel / (name + kSig));
    // An empty signature file is reported the same way as a missing one.
    if (sig.empty() ||
        !ArchiveSignatureHolds(archiveKey, name, version, Sha256Hex(ReadAll(channel / name)), sig))
      add(name + kSig, 0, sig.empty() ? "missing signature" : "bad signature");
  };

  std::set<std::string> checkedArchives;
  auto checkArchive = [&](const std::string& version) {
    const std::string name = PatchServerName(version);
    // Many walks reach the same versions, and each archive is checked only once.
    if (!checkedArchives.insert(name).second) return;
    // A text that cannot be a version has no archive to check; the walk reports it instead.
    if (!IsUsableVersion(version)) return;
    const fs::path archive = channel / name;
    if (!fs::is_regular_file(archive)) {
      add(name, 0, "missing archive for version " + version);
      return;
    }
    // The MD5 file is optional and is checked only when present.
    if (fs::exists(archive.string() + kMd5)) {
      const std::string md5 = ReadAll(archive.string() + kMd5);
      // If the archive's MD5 cannot be computed, the empty string is compared instead.
      const Md5FileVerdict verdict = CheckMd5File(md5, FileMd5Hex(archive.string()).value_or(""));
      if (verdict == Md5FileVerdict::Ignored) {
        add(name + kMd5, 1, "length " + std::to_string(md5.size()) + " is outside 32..60: the launcher ignores it");
      } else if (verdict == Md5FileVerdict::Differs) {
        bool upper = false;
        // Upper-case hex in the first 32 characters names the reason for a mismatch.
        for (char c : md5.substr(0, 32)) upper = upper || (c >= 'A' && c <= 'F');
        add(name + kMd5, 1, upper ? "upper-case digest: it never matches" : "digest does not match the archive");
      }
    }
    checkSignature(name, version);
    if (const auto problem = UnpackProblem(archive)) add(name, 0, *problem);
  };

  // Walks a chain by the launcher's own plan; returns the version it ends at.
  // A chain is walked from many starts and crosses the same loop or bad
  // line from each: each is told once.
  std::set<std::string> chainProblems;
  auto walk = [&](const std::string& file, std::optional<std::string_view> fresh, const std::string& list,
                  const std::string& version) -> std::optional<std::string> {
    const Result<UpdatePlan> plan = PlanUpdate(fresh, list, version, nullptr);
    if (!plan) {
      const std::string at = PlanErrorVersion(plan.error());
      const bool loop = plan.error().code == ErrorCode::Loop;
      // The key keeps each problem to one report: a loop is keyed by LoopName, so entering it from
      // different starts gives the same key, and a bad line is keyed by its text.
      const std::string key = loop ? "loop " + LoopName(list, at) : "bad " + at;
      if (chainProblems.insert(key).second)
        add(file, 0, loop ? "the chain loops at " + at
                          : "the chain reaches \"" + at + "\", a text that cannot be a version");
      return std::nullopt;
    }
    // Only archive steps have files to check; jumps download nothing.
    for (const PlanStep& step : plan->steps)
      if (step.kind == PlanStep::Kind::Archive) checkArchive(step.version);
    return plan->finalVersion;
  };

  auto checkList = [&](const std::string& file, const std::string& list, const std::string& other) {
    const auto lines = Lines(list);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const int n = static_cast<int>(i + 1);
      if (!line.empty() && line.back() == '\r') add(file, n, "Windows line end: the launcher reads no version after it");
      const std::string version = LineVersion(line);
      if (!version.empty() && line.front() != '*') {
        const auto first = list.find(version);
        if (first != std::string::npos && first < offset)
          add(file, n, version + " occurs earlier inside a longer text: the launcher finds that one first");
      }
      if (!line.empty() && line.front() == '*') {
        const std::string target = line.substr(1);
        bool entry = false;
        // A target counts only if it equals a whole line of either list, so a line carrying a mark
        // does not serve as its entry.
        for (const auto& l : lines) entry = entry || l == target;
        for (const auto& l : Lines(other)) entry = entry || l == target;
        if (!entry) add(file, n, "jump target " + target + " has no entry");
      }
      // The +1 is for the '\n' that Lines removed.
      offset += line.size() + 1;
    }
  };

  checkList(kPatchList, patchList, freshList);
  // A launcher may stand at any version the patch list names, and walks on
  // from there: each is a start of its own, as is the fresh install's walk
  // through both lists, where a jump back from the patch list may close a
  // loop that neither list holds alone.
  for (const auto& line : Lines(patchList)) {
    const std::string version = LineVersion(line);
    // Every plain or ">" line is a version some launcher may stand at, so each one starts a walk.
    if (!version.empty() && line.front() != '*') walk(kPatchList, std::nullopt, patchList, version);
  }
  if (fs::exists(channel / kFreshList)) {
    checkList(kFreshList, freshList, patchList);
    // The fresh list is walked alone first from the default game version. Its end must be a
    // version the patch list holds.
    if (const auto end = walk(kFreshList, std::nullopt, freshList, std::string(kDefaultGameVersion))) {
      if (LookUpNextVersion(patchList, *end).kind == VersionStep::Kind::NotListed)
        add(kFreshList, 0, "the fresh install ends at " + *end + ", which the patch list does not hold");
      else
        walk(kFreshList, std::string_view(freshList), patchList, std::string(kDefaultGameVersion));
    }
  }

  const std::string launcher = ReadAll(channel / kLauncherList);
  // The launcher file's checks form one else-if chain, so only its first problem is reported.
  if (!fs::exists(channel / kLauncherList)) {
    add(kLauncherList, 0, "missing: the launcher counts the server as unreachable");
  } else if (!launcher.empty() && (launcher.back() == '\n' || launcher.back() == '\r')) {
    add(kLauncherList, 1,
        "ends in a line end: launchers of earlier releases download the launcher at every start, later ones never");
  } else if (!launcher.empty() && !CompareLauncherVersions(launcher, launcher)) {
    add(kLauncherList, 1, "is no version of dot-separated numbers: launchers never take it");
  } else if (IsUsableVersion(launcher)) {
    const std::string name = LauncherServerName(launcher);
    if (!fs::exists(channel / name)) {
      add(name, 0, "missing: launchers of other versions cannot update to " + launcher);
    } else {
      checkSignature(name, launcher);
      if (const auto problem = UnpackProblem(channel / name)) add(name, 0, *problem);
    }
  }
  // The snapshot's and the content's problems come after the lists' and archives' own.
  for (auto& p : CheckSnapshot(siteDir, publicKeyBase64)) problems.push_back(std::move(p));
  for (auto& p : CheckContent(siteDir, deepContent)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace kilnar
