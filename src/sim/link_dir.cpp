#include "sim/link_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// A POSIX record lock, not flock: anyone can ask who holds it (F_GETLK)
// without taking it.
struct flock WholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool LinkDirLock::acquire(const std::string& dir, std::string& error) {
  // An earlier lock is given up first, even if the new one then fails.
  release();
  const std::string path = dir + "/" + kFileName;
  pc::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct flock l = WholeFile(F_WRLCK);
  if (fcntl(fd.get(), F_SETLK, &l) != 0) {
    struct flock who = WholeFile(F_WRLCK);
    // The holder may have let go since the refusal; then there is no pid to name.
    const bool known = fcntl(fd.get(), F_GETLK, &who) == 0 && who.l_type != F_UNLCK;
    error = dir + " is served by another sonaria-sim" + (known ? " (pid " + std::to_string(who.l_pid) + ")" : "") +
            "; stop it first or choose another directory";
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Written only once the lock is won, so a refused process leaves the holder's pid in place.
  if (ftruncate(fd.get(), 0) == 0) pc::WriteAll(fd.get(), pid);
  fd_ = std::move(fd);
  path_ = path;
  return true;
}

void LinkDirLock::release() {
  if (!fd_) return;
  // Deleted while still locked; after unlocking, the name could already belong to another
  // process's lock.
  unlink(path_.c_str());
  fd_.reset();
  path_.clear();
}

namespace {

enum class LinkState { Other, Served, Stale };

// Whether `path` is a link in a directory a sim serves now (its lock held),
// one a sim served and has ended, or anything else.
LinkState StateOfLink(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return LinkState::Other;
  const std::string lockPath = DirOf(path) + "/" + LinkDirLock::kFileName;
  pc::UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return LinkState::Other;  // not a sim's directory, or one that ended cleanly
  struct flock who = WholeFile(F_WRLCK);
  if (fcntl(fd.get(), F_GETLK, &who) != 0) return LinkState::Other;
  return who.l_type != F_UNLCK ? LinkState::Served : LinkState::Stale;
}

}  // namespace

std::string StaleLinkReason(const std::string& path) {
  if (StateOfLink(path) != LinkState::Stale) return {};
  return "it is a link left by a sonaria-sim that has ended, and its pty may now be another terminal "
         "(start sonaria-sim again)";
}

bool ServedBySim(const std::string& path) { return StateOfLink(path) == LinkState::Served; }

}  // namespace sim
