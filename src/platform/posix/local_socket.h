#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "base/result.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::posix {

namespace fs = std::filesystem;

// Makes sure `dir` is a folder only this user can enter: created with mode
// 0700 when missing; an existing one must be a real folder (not a link)
// owned by this user, and is narrowed to 0700 when it was wider. A folder
// owned by anyone else is refused, since its owner could put a socket of
// their own in our place.
base::Status ensure_private_dir(const fs::path& dir);

// A listening Unix stream socket at `path`; a stale socket file left there
// by an ended process is replaced. The caller must hold whatever lock makes
// it the rightful owner of the path.
base::Result<UniqueFd> listen_local(const fs::path& path);

// Connects to the Unix stream socket at `path` within `timeout`, never
// longer: a listener whose queue stays full (its process stopped, say)
// fails with "<path> takes no more connections". The descriptor is
// non-blocking.
base::Result<UniqueFd> connect_local(const fs::path& path, std::chrono::milliseconds timeout);

// The user id of the process at the other end of a connected socket.
base::Result<uid_t> peer_uid(int fd);

// Waits for a connection on a listening socket, or for `wake_fd` to become
// readable (then returns an invalid descriptor).
base::Result<UniqueFd> accept_local(int listen_fd, int wake_fd);

// Writes all of `bytes` (never raising SIGPIPE).
base::Status send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

// Reads up to and including the first '\n' (which is dropped), refusing
// lines longer than `limit` bytes.
base::Result<std::string> read_line(int fd, std::size_t limit, std::chrono::milliseconds timeout);

} // namespace kiv::platform::posix
