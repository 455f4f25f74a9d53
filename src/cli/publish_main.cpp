// kilnar-publish: the studio's tool for the update folder of the game web
// server. Builds patches and launcher archives, makes the signing key, and
// checks a site as the launcher would read it.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/signature.h"
#include "publish/publish.h"

namespace {

constexpr int kUsage = 64;

constexpr const char* kHelp =
    "usage: kilnar-publish patch OLD_DIR NEW_DIR --version N --site SITE_DIR [--key KEYFILE]\n"
    "       kilnar-publish launcher BUILD_DIR --version V --site SITE_DIR [--key KEYFILE]\n"
    "       kilnar-publish keygen KEYFILE\n"
    "       kilnar-publish check SITE_DIR [--key PUBKEY]\n"
    "\n"
    "patch     the 7z patch of what NEW_DIR changed or added since OLD_DIR, as\n"
    "          Thaldris_N with its .md5 (and .sig with a key), and N appended\n"
    "          to the patch list. Deleted files are listed as warnings.\n"
    "launcher  Kilnar_V.7z holding BUILD_DIR/Kilnar, and Kilnar.ver.\n"
    "keygen    a new Ed25519 key: the private key into KEYFILE (mode 0600,\n"
    "          never printed), the public key (for KILNAR_UPDATE_KEY) printed.\n"
    "check     every problem the launcher would meet in SITE_DIR, one a line\n"
    "          as FILE:LINE: message; exit 1 when there is any. PUBKEY is the\n"
    "          base64 public key, or a file holding it.\n";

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
  std::string version, site, key;
};

bool Parse(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* target = a == "--version" ? &o.version : a == "--site" ? &o.site : a == "--key" ? &o.key : nullptr;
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
  for (const auto& w : r.warnings) std::fprintf(stderr, "kilnar-publish: warning: %s\n", w.c_str());
  if (!r.ok) {
    std::fprintf(stderr, "kilnar-publish: %s\n", r.error.c_str());
    return 1;
  }
  for (const auto& f : r.written) std::printf("wrote %s\n", f.c_str());
  return 0;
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
  std::string privateKey;
  if ((command == "patch" || command == "launcher") && !o.key.empty()) {
    privateKey = ReadFile(o.key);
    if (privateKey.empty() || !kilnar::PublicKeyOf(privateKey)) return Usage("no private key in " + o.key);
  }
  if (command == "patch") {
    if (o.positional.size() != 2 || o.version.empty() || o.site.empty())
      return Usage("patch takes OLD_DIR NEW_DIR --version N --site SITE_DIR");
    return Report(kilnar::PublishPatch(o.positional[0], o.positional[1], o.version, o.site, privateKey));
  }
  if (command == "launcher") {
    if (o.positional.size() != 1 || o.version.empty() || o.site.empty())
      return Usage("launcher takes BUILD_DIR --version V --site SITE_DIR");
    return Report(kilnar::PublishLauncher(o.positional[0], o.version, o.site, privateKey));
  }
  if (command == "keygen") {
    if (o.positional.size() != 1) return Usage("keygen takes KEYFILE");
    const auto publicKey = kilnar::WriteNewKeyPair(o.positional[0], error);
    if (!publicKey) {
      std::fprintf(stderr, "kilnar-publish: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", publicKey->c_str());
    return 0;
  }
  if (command == "check") {
    if (o.positional.size() != 1) return Usage("check takes SITE_DIR");
    std::string key = o.key;
    if (!key.empty() && !kilnar::IsPublicKey(key)) {
      key = ReadFile(key);
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
      if (!kilnar::IsPublicKey(key)) return Usage("--key is neither a public key nor a file holding one");
    }
    const auto problems = kilnar::CheckSite(o.positional[0], key);
    for (const auto& p : problems) std::printf("%s:%d: %s\n", p.file.c_str(), p.line, p.message.c_str());
    if (problems.empty()) std::printf("no problems\n");
    return problems.empty() ? 0 : 1;
  }
  return Usage("unknown command " + command);
}
