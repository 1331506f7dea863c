#pragma once
// A fresh folder for one benchmark's settings and recordings, removed at the end.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tamrix::bench {

struct Folder {
  std::filesystem::path dir;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace tamrix::bench
