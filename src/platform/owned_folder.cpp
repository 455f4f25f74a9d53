#include "platform/owned_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace kilnar {
namespace {

// Enough for any real chain of links; a loop ends here.
constexpr int kMaxLinks = 40;

void SplitInto(const std::string& path, std::deque<std::string>& out, bool atFront) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (atFront)
    out.insert(out.begin(), parts.begin(), parts.end());
  else
    out.insert(out.end(), parts.begin(), parts.end());
}

struct Level {
  int fd;
  std::string name;
};

class Walk {
 public:
  ~Walk() {
    for (const Level& l : m_levels) ::close(l.fd);
  }
  std::vector<Level>& levels() { return m_levels; }
  std::string Path() const {
    std::string p;
    for (std::size_t i = 1; i < m_levels.size(); ++i) p += "/" + m_levels[i].name;
    return p.empty() ? "/" : p;
  }
  std::string PathOf(const std::string& name) const { return (m_levels.size() > 1 ? Path() : "") + "/" + name; }
  void BackToRoot() {
    while (m_levels.size() > 1) Up();
  }
  void Up() {
    if (m_levels.size() <= 1) return;  // "/.." is "/"
    ::close(m_levels.back().fd);
    m_levels.pop_back();
  }

 private:
  std::vector<Level> m_levels;
};

// Whether `gid` is the private group of the user `uid`.
bool IsPrivateGroupOf(gid_t gid, uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw {};
  passwd* user = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr || user->pw_gid != gid)
    return false;
  const std::string name = user->pw_name;
  std::vector<char> groupBuffer(65536);
  group gr {};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &found) != 0 || found == nullptr ||
      name != found->gr_name)
    return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
    if (name != *member) return false;
  return true;
}

// A folder on the way: whoever may rename its entries decides where the walk
// goes next.
std::string RefusalOnTheWay(int fd, const struct stat& st, uid_t me) {
  if (st.st_uid != 0 && st.st_uid != me) return "belongs to another user";
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky) return "may be changed by any user";
  // Even this user's own folder: a group member could rename what is in it.
  if ((st.st_mode & S_IWGRP) != 0 && !sticky && (st.st_uid != me || OthersMayWrite(st, HasExtendedAcl(fd))))
    return "may be changed by its group (chmod g-w fixes that)";
  return {};
}

}  // namespace

bool OthersMayWrite(const struct stat& st, bool extendedAcl) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && (extendedAcl || !IsPrivateGroupOf(st.st_gid, st.st_uid));
}

bool HasExtendedAcl(int fd, const char* name) {
  // Through /proc, so that an O_PATH descriptor serves as well.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (name != nullptr) path += std::string("/") + name;
  const ssize_t size = name != nullptr ? ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0)
                                       : ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  if (size >= 0) return true;
  return !(errno == ENODATA || errno == ENOTSUP || errno == ENOENT);
}

OwnedFolder OpenOwnedFolder(const std::string& path, unsigned mode) {
  OwnedFolder result;
  if (path.empty() || path.front() != '/') {
    result.error = "'" + path + "' is not an absolute path";
    return result;
  }
  const uid_t me = ::geteuid();
  Walk walk;
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    result.error = std::string("/: ") + std::strerror(errno);
    return result;
  }
  walk.levels().push_back({root, ""});
  struct stat st {};
  if (::fstat(root, &st) != 0 || !RefusalOnTheWay(root, st, me).empty()) {
    result.error = "/ may be changed by other users";
    return result;
  }

  std::deque<std::string> todo;
  SplitInto(path, todo, false);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      walk.Up();
      continue;
    }
    const int here = walk.levels().back().fd;
    const std::string shown = walk.PathOf(name);
    if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing: made now, ours. Someone quicker made it first: judged below
      // like any folder found there.
      const bool made = errno == ENOENT && (::mkdirat(here, name.c_str(), mode) == 0 || errno == EEXIST);
      if (!made || ::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result.error = shown + ": " + std::strerror(errno);
        return result;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != me) {
        result.error = shown + " is a symbolic link another user made";
        return result;
      }
      if (++links > kMaxLinks) {
        result.error = shown + ": too many symbolic links";
        return result;
      }
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(here, name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        result.error = shown + ": the symbolic link cannot be read";
        return result;
      }
      const std::string to(target.data(), static_cast<std::size_t>(n));
      if (to.front() == '/') walk.BackToRoot();
      SplitInto(to, todo, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.error = shown + " is not a folder";
      return result;
    }
    const int fd = ::openat(here, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      result.error = shown + ": " + std::strerror(errno);
      return result;
    }
    walk.levels().push_back({fd, name});
    // Judged by what was opened, not by what the name showed a moment before.
    if (::fstat(fd, &st) != 0) {
      result.error = shown + ": " + std::strerror(errno);
      return result;
    }
    if (const std::string why = RefusalOnTheWay(fd, st, me); !why.empty()) {
      result.error = shown + " " + why;
      return result;
    }
  }

  const int last = walk.levels().back().fd;
  if (::fstat(last, &st) != 0 || st.st_uid != me) {
    result.error = walk.Path() + " belongs to another user";
    return result;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    result.error = walk.Path() + " may be changed by other users (chmod go-w fixes that)";
    return result;
  }
  result.fd = ::openat(last, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (result.fd < 0) {
    result.error = walk.Path() + ": " + std::strerror(errno);
    return result;
  }
  result.realPath = walk.Path();
  return result;
}

}  // namespace kilnar
