/*
 * Creates directories and files with owner-only permissions and narrows existing ones, with errno
 * values as the error. File permissions are changed through the open descriptor, not the path, so
 * the change applies to the very file that was opened.
 */
#include "tamrix/base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tamrix/base/log.hpp"

namespace tamrix::files {

Result<void, int> create_private_directories(const std::string& dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // For "/a/b" the prefixes are "", "/a" and "/a/b", so a parent exists before its child is
    // made.
    const std::string cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;  // the leading "/", or a doubled one
    if (::mkdir(cur.c_str(), 0700) != 0) {
      const int err = errno;
      struct stat st {};
      // An existing directory, or a link to one, is accepted with its mode unchanged.
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Err{err == EEXIST ? ENOTDIR : err};
    }
  }
  return {};
}

void tighten_own_folder(const std::string& dir, std::string_view log_target) {
  struct stat st {};
  // lstat() does not follow links, so a symbolic link is left alone, as is another user's folder.
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return;
  if (::chmod(dir.c_str(), mode & ~static_cast<mode_t>(077)) != 0) {
    const int err = errno;
    TAMRIX_WARN(log_target, "Could not make folder {} private (mode {:04o}): {}", dir, mode, std::strerror(err));
    return;
  }
  TAMRIX_WARN(log_target, "Folder {} was open to other users (mode {:04o}); it is now private to its owner", dir,
              mode);
}

Result<void, int> make_private_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a reader if the path is a FIFO. Without O_TRUNC,
  // existing content stays.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Err{errno};
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    err = errno;
  ::close(fd);
  if (err != 0) return Err{err};
  return {};
}

Result<void, int> write_private_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{errno};
  auto failed = [fd](int err) -> Result<void, int> {
    ::close(fd);
    return Err{err};
  };
  // The mode given to open() applies only to a newly created file, so an existing one is narrowed
  // here before bytes go in.
  if (::fchmod(fd, 0600) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return failed(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) return Err{errno};
  return {};
}

}  // namespace tamrix::files
