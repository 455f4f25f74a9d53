// kilnar-publish: the studio's tool for the update folder of the game web
// server. Builds patches and launcher archives, makes the signing key, and
// checks a site as the launcher would read it.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/signature.h"
#include "platform/update_lock.h"
#include "publish/chunk_store.h"
#include "publish/publish.h"
#include "platform/clock.h"
#include "update/snapshot.h"

namespace {

constexpr int kUsage = 64;

constexpr const char* kHelp =
    "usage: kilnar-publish patch OLD_DIR NEW_DIR --version N --site SITE_DIR [--key KEYFILE [REWRITES] [CONTENT]] [SNAPSHOT]\n"
    "       kilnar-publish content GAME_DIR --version N --site SITE_DIR [--key KEYFILE] [REWRITES] [CONTENT] [SNAPSHOT]\n"
    "       kilnar-publish launcher BUILD_DIR --version V --site SITE_DIR [--key KEYFILE] [SNAPSHOT]\n"
    "       kilnar-publish sign SITE_DIR --key KEYFILE [SNAPSHOT | --add]\n"
    "       kilnar-publish keyset SITE_DIR --key KEYFILE --from SET [--from-timestamp-key PUBKEY]\n"
    "                             --to SET [--to-timestamp-key PUBKEY]\n"
    "       kilnar-publish rotate SITE_DIR --key OLD_KEYFILE --new-key NEW [SNAPSHOT]\n"
    "       kilnar-publish keygen KEYFILE\n"
    "       kilnar-publish timestamp SITE_DIR --key TS_KEYFILE [--expires-in D]\n"
    "       kilnar-publish check SITE_DIR [--key PUBKEY [--archive-key PUBKEY]] [--timestamp-key PUBKEY] [--deep]\n"
    "       kilnar-publish prune SITE_DIR --keep K [--key KEYFILE] [SNAPSHOT]\n"
    "\n"
    "patch     the 7z patch of what NEW_DIR changed or added since OLD_DIR, as\n"
    "          Thaldris_N with its .md5 (and .sig with a key), and N appended\n"
    "          to the patch list. Deleted files are listed as warnings.\n"
    "          With a key it also writes N's content form, as content does,\n"
    "          and one snapshot for both; without a key only the patch (and\n"
    "          no content form) is written.\n"
    "content   the content form of version N from the whole of GAME_DIR:\n"
    "          Thaldris_N.manifest and every chunk it names that chunks/ lacks\n"
    "          (cut at about 1 MiB, 256 KiB to 4 MiB, each a zstd frame named\n"
    "          by the SHA-256 of its bytes). For the first version, or a\n"
    "          chain published before. A symbolic link in GAME_DIR, or other\n"
    "          content for a version already published, is refused. Without\n"
    "          a key no snapshot vouches for it: launchers with a key use it\n"
    "          only after the next signed write (sign).\n"
    "REWRITES  --rewrites PATTERN (repeatable): a file the game itself\n"
    "          rewrites, installed when missing and never called damaged;\n"
    "          '*' matches within one folder (Data/Config/*.ini). Without it\n"
    "          the newest manifest's patterns stay (Data/Config/cfg.ini for\n"
    "          the first); --no-rewrites: none.\n"
    "CONTENT   --no-deltas: no per-file deltas. Without it, for each file of\n"
    "          N at a path the previous version also holds with other bytes,\n"
    "          a delta from that file (deltas/ab/FROM-TO, one zstd frame with\n"
    "          the old file as its prefix) when it is smaller than the file's\n"
    "          chunks, and Thaldris_N.deltas naming them and the previous\n"
    "          version's deltas to files N kept. The previous version is the\n"
    "          one the patch list names before N (the last listed, when N is\n"
    "          not yet), or before it the nearest with a manifest here;\n"
    "          --delta-from V names it. Files the game rewrites get none.\n"
    "          --chunk-average BYTES: cut chunks of about BYTES (a power of\n"
    "          two, 4096 to 2097152), BYTES/4 to BYTES*4; 1048576 without it.\n"
    "launcher  Kilnar_V.7z holding BUILD_DIR/Kilnar, and Kilnar.ver.\n"
    "          With a key, patch and launcher also write the folder's signed\n"
    "          snapshot, Thaldris.snapshot and its .sig, with the next serial.\n"
    "sign      a new snapshot of the folder as it stands, with the next serial:\n"
    "          run it before the last one expires. It removes the other keys'\n"
    "          signatures (Thaldris.snapshot.sigs) of the snapshot it replaces.\n"
    "          --add: this key's signature over the snapshot as it stands (same\n"
    "          serial) added to Thaldris.snapshot.sigs, replacing its own earlier\n"
    "          one. With a set of k keys (KILNAR_UPDATE_KEY K:KEY1,...), one key\n"
    "          signs (sign), then k-1 others add theirs (sign --add), each on\n"
    "          its own machine.\n"
    "keyset    this key's signature on the move from key set SET (--from) to\n"
    "          SET (--to) in Thaldris.keys, the line made when there is none.\n"
    "          SET is a key set's text: KEY, or K:KEY1,...,KEYn; each\n"
    "          timestamp key is its set's (none without the option). Run it\n"
    "          with k keys of the old set and k of the new; launchers that\n"
    "          meet a snapshot their set does not bear out then follow it.\n"
    "rotate    a snapshot signed by OLD_KEYFILE that names NEW (a private key\n"
    "          file, a public key, or a file holding one) as the next key;\n"
    "          launchers that take it trust only NEW from then on, so sign\n"
    "          with NEW after it.\n"
    "SNAPSHOT  options of the signed snapshot:\n"
    "          --expires-in D: its lifetime, a number and s, h or d (7d);\n"
    "          30d without it. Sign again before it runs out: launchers with\n"
    "          a key do not update from an expired snapshot.\n"
    "          --no-expiry: a snapshot that never expires (a server that\n"
    "          keeps serving it unchanged then goes unnoticed).\n"
    "          --mirror URL (repeatable): a base URL, http or https ending in\n"
    "          '/', that also serves the archives; launchers try them after\n"
    "          this server. Without --mirror the last snapshot's mirrors stay;\n"
    "          --no-mirrors removes them.\n"
    "          --unpacked-sizes: each archive's unpacked size, which launchers\n"
    "          add to their disk-space check. Launchers released before it\n"
    "          refuse such a snapshot: give it once none of them is left;\n"
    "          every later snapshot keeps the sizes.\n"
    "          --timestamp-key TS_KEYFILE: renew the timestamp right after the\n"
    "          snapshot, as the timestamp command does (1d), so that it never\n"
    "          names the snapshot this command replaced.\n"
    "timestamp Thaldris.timestamp and its .sig: the current snapshot's size\n"
    "          and SHA-256, the next serial, the signing time and an expiry\n"
    "          D on (--expires-in, 1d without it; a timestamp always expires),\n"
    "          signed with the timestamp key. Run it every hour or so (cron):\n"
    "          launchers with a timestamp key do not update from an expired\n"
    "          one. The timestamp key is made by keygen, as the other keys.\n"
    "keygen    a new Ed25519 key: the private key into KEYFILE (mode 0600,\n"
    "          never printed), the public key (for KILNAR_UPDATE_KEY) printed.\n"
    "check     every problem the launcher would meet in SITE_DIR, one a line\n"
    "          as FILE:LINE: message (FILE: message for a whole file), the\n"
    "          snapshot's among them; exit 1 when there is any. PUBKEY is the\n"
    "          base64 public key, or a file holding it, or a key set's text\n"
    "          (K:KEY1,...,KEYn: the snapshot then needs k of them; keyset\n"
    "          lines leaving it are checked too). After a rotation,\n"
    "          --key is the new key and --archive-key the first one, which\n"
    "          launchers without snapshot support check the .sig files with.\n"
    "          --timestamp-key: the timestamp's public key; the timestamp must\n"
    "          then be there, signed by it, unexpired, with more than a\n"
    "          quarter of its lifetime left, and name the snapshot on disk.\n"
    "          Every manifest must read, name its file's version, and find\n"
    "          each chunk it names with the size it gives; --deep also unpacks\n"
    "          every chunk (on every core) and checks its SHA-256. Every\n"
    "          delta list must read, name its file's version, and find each\n"
    "          delta with its size; --deep also checks each delta's SHA-256.\n"
    "prune     keeps the manifests of the newest K versions of the patch list\n"
    "          that have one, and any of a version no list names yet; removes\n"
    "          the other manifests, re-signs the snapshot, then removes every\n"
    "          chunk no kept manifest names, the delta lists of removed\n"
    "          versions and every delta no kept list names. Prints what it\n"
    "          removed and the bytes freed. With a snapshot in the folder it\n"
    "          needs --key.\n"
    "\n"
    "Commands that write take the site's lock (SITE_DIR/.kilnar-update.lock):\n"
    "a second one waits for the first. Exit status: 0 done, 1 failed or\n"
    "problems found (nothing or only part written: see the message), 64 usage.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "kilnar-publish: %s\nTry 'kilnar-publish --help'.\n", message.c_str());
  return kUsage;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Options {
  std::vector<std::string> positional;
  std::string version, site, key, newKey, expiresIn, archiveKey, timestampKey;
  std::optional<std::vector<std::string>> mirrors;
  std::optional<std::vector<std::string>> rewrites;
  std::string keep, deltaFrom, chunkAverage;
  std::string from, to, fromTimestampKey, toTimestampKey;
  bool add = false;
  bool noDeltas = false;
  bool unpackedSizes = false;
  bool noExpiry = false;
  bool deep = false;
};

bool Parse(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-mirrors") {
      o.mirrors.emplace();
      continue;
    }
    if (a == "--unpacked-sizes") {
      o.unpackedSizes = true;
      continue;
    }
    if (a == "--no-expiry") {
      o.noExpiry = true;
      continue;
    }
    if (a == "--deep") {
      o.deep = true;
      continue;
    }
    if (a == "--add") {
      o.add = true;
      continue;
    }
    if (a == "--no-deltas") {
      o.noDeltas = true;
      continue;
    }
    if (a == "--no-rewrites") {
      o.rewrites.emplace();
      continue;
    }
    if (a == "--rewrites") {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      if (!o.rewrites) o.rewrites.emplace();
      o.rewrites->push_back(argv[++i]);
      continue;
    }
    if (a == "--mirror") {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      if (!o.mirrors) o.mirrors.emplace();
      o.mirrors->push_back(argv[++i]);
      continue;
    }
    std::string* target = a == "--version"      ? &o.version
                          : a == "--site"       ? &o.site
                          : a == "--key"        ? &o.key
                          : a == "--new-key"    ? &o.newKey
                          : a == "--expires-in" ? &o.expiresIn
                          : a == "--archive-key" ? &o.archiveKey
                          : a == "--timestamp-key" ? &o.timestampKey
                          : a == "--keep"        ? &o.keep
                          : a == "--delta-from"  ? &o.deltaFrom
                          : a == "--chunk-average" ? &o.chunkAverage
                          : a == "--from"          ? &o.from
                          : a == "--to"            ? &o.to
                          : a == "--from-timestamp-key" ? &o.fromTimestampKey
                          : a == "--to-timestamp-key" ? &o.toTimestampKey
                                                : nullptr;
    if (target != nullptr) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      *target = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return false;
    } else {
      o.positional.push_back(a);
    }
  }
  return true;
}

int Report(const kilnar::PublishResult& r) {
  if (!r) {
    std::fprintf(stderr, "kilnar-publish: %s\n", r.error().message.c_str());
    return 1;
  }
  for (const auto& w : r->warnings) std::fprintf(stderr, "kilnar-publish: warning: %s\n", w.c_str());
  for (const auto& f : r->written) std::printf("wrote %s\n", f.c_str());
  if (r->newChunks > 0) std::printf("wrote %zu chunks (%lld bytes)\n", r->newChunks, r->newChunkBytes);
  if (r->newDeltas > 0) std::printf("wrote %zu deltas (%lld bytes)\n", r->newDeltas, r->newDeltaBytes);
  return 0;
}

int ReportPrune(const kilnar::Result<kilnar::Pruned>& r) {
  if (!r) {
    std::fprintf(stderr, "kilnar-publish: %s\n", r.error().message.c_str());
    return 1;
  }
  for (const auto& w : r->warnings) std::fprintf(stderr, "kilnar-publish: warning: %s\n", w.c_str());
  for (const auto& f : r->kept) std::printf("kept %s\n", f.c_str());
  for (const auto& f : r->removed) std::printf("removed %s\n", f.c_str());
  for (const auto& f : r->written) std::printf("wrote %s\n", f.c_str());
  std::printf("freed %lld bytes (%zu files)\n", r->freedBytes, r->removed.size());
  return 0;
}

// One writer of a site at a time: a prune beside a publish would remove the
// chunks the publish has written and not yet named. The lock is the one a
// launcher takes on a game folder, here on the site folder; a second writer
// waits for the first.
std::optional<kilnar::UpdateLock> HoldSite(const std::string& siteDir) {
  bool told = false;
  kilnar::UpdateLock lock = kilnar::HoldUpdateLock(siteDir, [&] {
    if (!told) std::fprintf(stderr, "kilnar-publish: waiting for another kilnar-publish writing %s\n", siteDir.c_str());
    told = true;
    return false;
  });
  if (lock.state != kilnar::UpdateLock::State::Held) {
    std::fprintf(stderr, "kilnar-publish: cannot lock %s: %s\n", siteDir.c_str(), lock.why.c_str());
    return std::nullopt;
  }
  return lock;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A public key given as itself, as a file holding it, or as the private key
// file it belongs to.
std::optional<std::string> PublicKeyArgument(const std::string& argument) {
  if (kilnar::IsPublicKey(argument)) return argument;
  const std::string content = ReadFile(argument);
  if (kilnar::IsPublicKey(Trimmed(content))) return Trimmed(content);
  return kilnar::PublicKeyOf(content);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("needs a command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Options o;
  std::string error;
  if (!Parse(argc, argv, o, error)) return Usage(error);
  for (const auto& p : o.positional)
    if (p == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  const bool signs = command == "patch" || command == "launcher" || command == "sign" || command == "rotate" ||
                     command == "content" || command == "prune" || command == "keyset";
  const bool stamps = command == "timestamp";
  std::string privateKey;
  if ((signs || stamps) && !o.key.empty()) {
    privateKey = ReadFile(o.key);
    if (privateKey.empty() || !kilnar::PublicKeyOf(privateKey)) return Usage("no private key in " + o.key);
  }
  // The timestamp: its own command, or renewed after a command that signs.
  long long timestampLifetime = kilnar::kDefaultTimestampLifetime;
  std::string timestampKey;
  if (stamps) {
    if (o.noExpiry) return Usage("a timestamp must expire: --no-expiry is for the snapshot");
    if (!o.timestampKey.empty()) return Usage("timestamp takes its key as --key");
    if (!o.expiresIn.empty()) {
      const auto lifetime = kilnar::ParseDuration(o.expiresIn);
      if (!lifetime || *lifetime <= 0) return Usage("--expires-in takes a number above 0 and s, h or d, e.g. 1d");
      timestampLifetime = *lifetime;
      o.expiresIn.clear();
    }
  } else if (!o.timestampKey.empty() && command != "check") {
    if (!signs) return Usage("--timestamp-key goes with a command that signs, and with check");
    if (o.key.empty()) return Usage("--timestamp-key needs --key: a timestamp vouches for a signed snapshot");
    timestampKey = ReadFile(o.timestampKey);
    if (timestampKey.empty() || !kilnar::PublicKeyOf(timestampKey))
      return Usage("no private key in " + o.timestampKey);
  }
  kilnar::SnapshotOptions snapshot;
  if (!o.expiresIn.empty()) {
    if (!signs) return Usage("--expires-in goes with a command that signs");
    snapshot.expiresIn = kilnar::ParseDuration(o.expiresIn);
    if (!snapshot.expiresIn) return Usage("--expires-in takes a number and s, h or d, e.g. 30d");
    if (privateKey.empty()) return Usage("--expires-in needs --key: only a signed snapshot expires");
  }
  if (o.noExpiry) {
    if (!signs) return Usage("--no-expiry goes with a command that signs");
    if (!o.expiresIn.empty()) return Usage("--no-expiry and --expires-in exclude each other");
    if (privateKey.empty()) return Usage("--no-expiry needs --key: only a signed snapshot expires");
    snapshot.expiresIn.reset();
  }
  if (o.unpackedSizes) {
    if (!signs || privateKey.empty()) return Usage("--unpacked-sizes goes with a signing command and --key");
    snapshot.unpackedSizes = true;
  }
  if (o.mirrors) {
    if (!signs) return Usage("--mirror goes with a command that signs");
    if (privateKey.empty()) return Usage("--mirror needs --key: mirrors are named in the signed snapshot");
    for (const auto& m : *o.mirrors)
      if (!kilnar::IsMirrorUrl(m)) return Usage("'" + m + "' is no mirror: an http or https URL ending in '/'");
    snapshot.mirrors = o.mirrors;
  }
  if (!o.newKey.empty() && command != "rotate") return Usage("--new-key goes with rotate");
  if (!o.archiveKey.empty() && command != "check") return Usage("--archive-key goes with check");
  if (o.deep && command != "check") return Usage("--deep goes with check");
  if (o.add && command != "sign") return Usage("--add goes with sign");
  if (o.add && (!o.expiresIn.empty() || o.noExpiry || o.mirrors || o.unpackedSizes))
    return Usage("sign --add signs the snapshot as it stands: no snapshot options");
  if ((!o.from.empty() || !o.to.empty() || !o.fromTimestampKey.empty() || !o.toTimestampKey.empty()) &&
      command != "keyset")
    return Usage("--from, --to, --from-timestamp-key and --to-timestamp-key go with keyset");
  if (!o.timestampKey.empty() && (command == "keyset" || o.add))
    return Usage("--timestamp-key renews the timestamp after a new snapshot: keyset and sign --add write none "
                 "(keyset names the next set's timestamp key with --to-timestamp-key)");
  if (!o.keep.empty() && command != "prune") return Usage("--keep goes with prune");
  kilnar::ContentOptions content;
  if (o.rewrites) {
    if (command != "content" && command != "patch") return Usage("--rewrites goes with content and patch");
    if (command == "patch" && privateKey.empty())
      return Usage("--rewrites needs --key with patch: only a keyed patch writes the content form");
    for (const auto& r : *o.rewrites)
      if (r.empty() || r.find_first_of("\n\r") != std::string::npos) return Usage("a --rewrites pattern is one line");
    content.rewrites = o.rewrites;
  }
  const bool contentForm = command == "content" || (command == "patch" && !privateKey.empty());
  if (o.noDeltas || !o.deltaFrom.empty() || !o.chunkAverage.empty()) {
    if (!contentForm)
      return Usage("--no-deltas, --delta-from and --chunk-average go with content, and with patch and --key");
    if (o.noDeltas && !o.deltaFrom.empty()) return Usage("--no-deltas and --delta-from exclude each other");
  }
  content.deltas = !o.noDeltas;
  if (!o.deltaFrom.empty()) content.deltaFrom = o.deltaFrom;
  if (!o.chunkAverage.empty()) {
    const bool digits = o.chunkAverage.size() <= 8 && o.chunkAverage.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long average = digits ? std::stoul(o.chunkAverage) : 0;
    if (average < 4096 || average > (2u << 20) || (average & (average - 1)) != 0)
      return Usage("--chunk-average takes a power of two from 4096 to 2097152");
    content.limits = kilnar::ChunkLimits{average / 4, average, average * 4};
  }
  // The commands below write the site: one at a time.
  std::optional<kilnar::UpdateLock> lock;
  const std::string writes = command == "patch" || command == "launcher" || command == "content" ? o.site
                             : (command == "sign" || command == "rotate" || command == "prune" || command == "keyset" ||
                                stamps) &&
                                       !o.positional.empty()
                                 ? o.positional[0]
                                 : std::string();
  if (!writes.empty()) {
    // patch and launcher make a new site; the others need one, and say so
    // themselves when it is not there.
    std::error_code ec;
    if (command == "patch" || command == "launcher") std::filesystem::create_directories(writes, ec);
    if (std::filesystem::is_directory(writes, ec)) {
      lock = HoldSite(writes);
      if (!lock) return 1;
      // A writer killed before its renames left its temporary files: no
      // writer runs now, so they are nobody's.
      for (const auto& stale : kilnar::RemoveStaleSiteTemporaries(writes))
        std::fprintf(stderr, "kilnar-publish: removed %s, left by a writer that did not finish\n", stale.c_str());
    }
  }
  // After a command that wrote a snapshot: the timestamp renewed for it,
  // while the site is still locked.
  auto renew = [&](int status) {
    if (status != 0 || timestampKey.empty()) return status;
    return Report(kilnar::WriteTimestamp(writes, timestampKey));
  };
  if (command == "patch") {
    if (o.positional.size() != 2 || o.version.empty() || o.site.empty())
      return Usage("patch takes OLD_DIR NEW_DIR --version N --site SITE_DIR");
    return renew(Report(
        kilnar::PublishPatch(o.positional[0], o.positional[1], o.version, o.site, privateKey, snapshot, content)));
  }
  if (stamps) {
    if (o.positional.size() != 1 || privateKey.empty()) return Usage("timestamp takes SITE_DIR --key TS_KEYFILE");
    return Report(kilnar::WriteTimestamp(o.positional[0], privateKey, timestampLifetime));
  }
  if (command == "content") {
    if (o.positional.size() != 1 || o.version.empty() || o.site.empty())
      return Usage("content takes GAME_DIR --version N --site SITE_DIR");
    return renew(Report(kilnar::PublishContent(o.positional[0], o.version, o.site, privateKey, snapshot, content)));
  }
  if (command == "prune") {
    if (o.positional.size() != 1 || o.keep.empty()) return Usage("prune takes SITE_DIR --keep K");
    if (o.keep.find_first_not_of("0123456789") != std::string::npos || o.keep.size() > 6 || std::stoi(o.keep) < 1)
      return Usage("--keep takes a number of versions, at least 1");
    return renew(ReportPrune(kilnar::PruneContent(o.positional[0], std::stoi(o.keep), privateKey, snapshot)));
  }
  if (command == "launcher") {
    if (o.positional.size() != 1 || o.version.empty() || o.site.empty())
      return Usage("launcher takes BUILD_DIR --version V --site SITE_DIR");
    return renew(Report(kilnar::PublishLauncher(o.positional[0], o.version, o.site, privateKey, snapshot)));
  }
  if (command == "sign" || command == "rotate") {
    if (o.positional.size() != 1 || privateKey.empty())
      return Usage(command + " takes SITE_DIR --key KEYFILE" + (command == "rotate" ? " --new-key NEW" : ""));
    if (command == "rotate") {
      const auto successor = PublicKeyArgument(o.newKey);
      if (o.newKey.empty() || !successor) return Usage("rotate needs --new-key: a key, or a file holding one");
      if (*successor == *kilnar::PublicKeyOf(privateKey)) return Usage("--new-key is the key that signs now");
      snapshot.successorKey = *successor;
    }
    if (o.add) return Report(kilnar::AddSnapshotSignature(o.positional[0], privateKey));
    return renew(Report(kilnar::WriteSnapshot(o.positional[0], privateKey, snapshot)));
  }
  if (command == "keyset") {
    if (o.positional.size() != 1 || privateKey.empty() || o.from.empty() || o.to.empty())
      return Usage("keyset takes SITE_DIR --key KEYFILE --from SET --to SET");
    if (!o.expiresIn.empty() || o.noExpiry || o.mirrors || o.unpackedSizes) return Usage("keyset writes no snapshot");
    auto set = [](const std::string& spec, const std::string& setTimestampKey) -> std::optional<kilnar::KeySet> {
      auto s = kilnar::ParseKeySetSpec(spec);
      if (!s) return std::nullopt;
      if (!setTimestampKey.empty()) {
        const auto ts = PublicKeyArgument(setTimestampKey);
        if (!ts) return std::nullopt;
        s->timestampKey = *ts;
      }
      return s;
    };
    const auto from = set(o.from, o.fromTimestampKey);
    const auto to = set(o.to, o.toTimestampKey);
    if (!from || !to)
      return Usage("a set is KEY or K:KEY1,...,KEYn (n distinct keys, 1 <= K <= n <= 16), a timestamp key a key "
                   "or a file holding one");
    return Report(kilnar::AddKeySetSignature(o.positional[0], privateKey, *from, *to));
  }
  if (command == "keygen") {
    if (o.positional.size() != 1) return Usage("keygen takes KEYFILE");
    const auto publicKey = kilnar::WriteNewKeyPair(o.positional[0]);
    if (!publicKey) {
      std::fprintf(stderr, "kilnar-publish: %s\n", publicKey.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", publicKey->c_str());
    return 0;
  }
  if (command == "check") {
    if (o.positional.size() != 1) return Usage("check takes SITE_DIR");
    std::string key = o.key, archiveKey = o.archiveKey, tsKey = o.timestampKey;
    for (std::string* k : {&key, &archiveKey, &tsKey}) {
      if (k->empty() || kilnar::IsPublicKey(*k) || (k == &key && kilnar::IsKeySetSpec(*k))) continue;
      *k = Trimmed(ReadFile(*k));
      if (!kilnar::IsPublicKey(*k) && !(k == &key && kilnar::IsKeySetSpec(*k)))
        return Usage("a key is neither a public key, a key set's text, nor a file holding one");
    }
    if (!archiveKey.empty() && key.empty()) return Usage("--archive-key goes with --key");
    auto problems = kilnar::CheckSite(o.positional[0], key, archiveKey, o.deep);
    for (auto& p : kilnar::CheckTimestamp(o.positional[0], tsKey, kilnar::SystemWallClock().NowSeconds()))
      problems.push_back(std::move(p));
    for (const auto& p : problems) {
      if (p.line > 0)
        std::printf("%s:%d: %s\n", p.file.c_str(), p.line, p.message.c_str());
      else
        std::printf("%s: %s\n", p.file.c_str(), p.message.c_str());
    }
    if (problems.empty()) std::printf("no problems\n");
    return problems.empty() ? 0 : 1;
  }
  return Usage("unknown command " + command);
}
