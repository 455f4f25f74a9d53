#include "update/entry_rules.h"

#include <cctype>

#include "platform/update_lock.h"

namespace kilnar {

bool SplitName(const std::string& name, std::vector<std::string>& parts, std::string& why) {
  parts.clear();
  if (name.empty()) {
    why = "an entry without a name";
    return false;
  }
  if (name.front() == '/' || name.front() == '\\' ||
      (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))) {
    why = "an absolute name: " + name;
    return false;
  }
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '/';
    if (c == '/' || c == '\\') {
      if (part == "..") {
        why = "a name with a \"..\" component: " + name;
        return false;
      }
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else if (static_cast<unsigned char>(c) < 0x20) {
      why = "a name with a control character";
      return false;
    } else {
      part.push_back(c);
    }
  }
  if (parts.empty()) {
    why = "an entry whose name is only separators: " + name;
    return false;
  }
  // The lock a running update holds: a file put over it would end the lock
  // for every launcher that comes after.
  if (parts.size() == 1 && parts[0] == kUpdateLockFileName) {
    why = "an entry named as the update lock: " + name;
    return false;
  }
  return true;
}

std::string JoinedName(const std::vector<std::string>& parts) {
  std::string name;
  for (const auto& part : parts) name += (name.empty() ? "" : "/") + part;
  return name;
}

unsigned CreationMode(unsigned archivePerm, const unsigned* replaced) {
  // The kernel applies the umask at creation, atomically and without reading
  // the process-wide mask, so nothing is ever more open than the umask
  // allows.
  const unsigned perm = archivePerm & 0777;
  const bool readOnly = (perm & 0222) == 0;
  const bool noPosixMode = perm == 0666 || perm == 0444;
  unsigned mode = perm;
  if (noPosixMode) {
    mode = replaced != nullptr ? *replaced & 0777 : 0666;
    if (readOnly) mode &= ~0222u;
  }
  // The launcher must always be able to read what it unpacked.
  return mode | 0400;
}

}  // namespace kilnar
