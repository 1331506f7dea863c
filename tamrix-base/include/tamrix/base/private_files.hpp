#pragma once
// Folders and files that hold the user's own data (settings, window layout, recordings): private
// to their owner whatever the umask, and whichever part of the program makes them first.
#include <string>
#include <string_view>

#include "tamrix/base/result.hpp"

namespace tamrix::files {

// Creates `dir` and every missing ancestor, each new one 0700; folders that exist are left as
// they are. The error is an errno value (ENOTDIR where something else is in the way).
Result<void, int> create_private_directories(const std::string& dir);

// Takes the group and other bits off an existing folder of this user, with one warning line to
// `log_target` when there were any (so once per folder). Nothing for a missing path, something
// other than a folder, or a folder of another user.
void tighten_own_folder(const std::string& dir, std::string_view log_target);

// Creates the file empty with 0600 when it is missing, or takes the group and other bits off it:
// for a file that a library writes later with its own default mode (which keeps an existing
// file's bits). Never follows a symbolic link in the file's place. The error is an errno value.
Result<void, int> make_private_file(const std::string& path);

// Writes `bytes` as the whole of the file, 0600 (an existing file's wider bits are taken off),
// flushed to the disk before it returns; for the temporary file that is then renamed over the
// real one. Never follows a symbolic link in the file's place. The error is an errno value (EIO
// for a write that stopped short).
Result<void, int> write_private_file(const std::string& path, std::string_view bytes);

}  // namespace tamrix::files
