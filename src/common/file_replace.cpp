/*
 * Replaces a file through a temporary file in the same folder and a rename. ResolveTarget first
 * finds the real folder and name, following symbolic links or resolving only the folder for a new
 * file. ReplaceFile then writes the temporary file fully and syncs it. It renames the file over
 * the target and finally syncs the folder. Failures before the rename delete the temporary file,
 * and every error text names the path and the strerror reason.
 */
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace opsgate {

namespace {

// Example: ("write", "/etc/x", EIO) gives "write /etc/x: " followed by EIO's strerror text.
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Returns an empty string on failure and stores errno in *err; realpath never yields an empty path
// on success.
std::string RealPath(const std::string& path, int* err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    *err = errno;
    return std::string();
  }
  return buf;
}

// Folder and base name of the file that `path` finally names.
Error ResolveTarget(const std::string& path, std::string* folder, std::string* base) {
  int err = 0;
  std::string real = RealPath(path, &err);
  if (real.empty()) {
    if (err != ENOENT) return ErrnoText("resolve", path, err);
    size_t slash = path.rfind('/');
    // "/a" gives dir "/", and "a" with no slash gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return "resolve " + path + ": " + std::strerror(EISDIR);
    std::string real_dir = RealPath(dir, &err);
    if (real_dir.empty()) return ErrnoText("resolve", path, err);
    *folder = real_dir;
    *base = name;
    return std::nullopt;
  }
  size_t slash = real.rfind('/');
  *folder = slash == 0 ? "/" : real.substr(0, slash);
  *base = real.substr(slash + 1);
  return std::nullopt;
}

// Avoids "//name" when the folder is the root.
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view data) {
  std::string folder, base;
  if (Error e = ResolveTarget(path, &folder, &base)) return e;
  const std::string target = Join(folder, base);

  // The process id plus a process-wide atomic counter keeps temporary names distinct across
  // processes and threads. O_EXCL rejects a name that already exists, and up to 100 names are
  // tried.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = Join(folder, "." + base + ".tmp" + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only EEXIST moves on to the next name; any other open error ends the replacement at once.
    if (fd < 0 && errno != EEXIST) return ErrnoText("create temporary file for", path, errno);
  }
  if (fd < 0) return ErrnoText("create temporary file for", path, EEXIST);

  // Closes the descriptor if it is still open and deletes the temporary file, so the failure
  // leaves no stray file.
  auto fail = [&](const std::string& what, int err) -> Error {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return ErrnoText(what, path, err);
  };

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    // write may accept fewer bytes than asked, so the loop advances by n until every byte is
    // written.
    left -= static_cast<size_t>(n);
  }
  // Syncing before the rename means the new name never points at contents that are still
  // unflushed.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // The descriptor is marked closed before fail runs, so close is never called on it twice.
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename onto", errno);

  // Syncing the folder makes the rename itself durable.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return ErrnoText("open folder of", path, errno);
  int rc = ::fsync(dir_fd);
  int err = errno;
  ::close(dir_fd);
  // EINVAL is tolerated because some file systems cannot sync a folder; the data is already in
  // place by then.
  if (rc != 0 && err != EINVAL) return ErrnoText("sync folder of", path, err);
  return std::nullopt;
}

}  // namespace opsgate
