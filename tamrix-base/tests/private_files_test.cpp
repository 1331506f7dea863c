// Private folders and files under the umasks users really have (022) and the one that hides
// nothing (000): the modes must not depend on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tamrix/base/log.hpp"
#include "tamrix/base/private_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = tamrix::files;

// Uses lstat, so a symlink reports its own mode and not its target's. A failed call returns a
// value no masked mode can equal, which makes the comparison in the test fail.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

// Runs each test under the umask given as parameter, in a fresh temporary folder. The umask
// belongs to the whole process, so TearDown has to put the old one back.
class PrivateFiles : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(GetParam());
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tamrix-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_umask_);
    // With an error code, remove_all reports trouble there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  mode_t old_umask_ = 022;
};

TEST_P(PrivateFiles, NewFoldersAre0700AndExistingOnesAreLeftAlone) {
  // mkdtemp creates the root as 0700; widening it shows whether an existing parent is left alone.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path deep = root_ / "config" / "tamrix-gui" / "recordings";
  ASSERT_TRUE(files::create_private_directories(deep.string()));
  EXPECT_EQ(mode_of(root_), 0755u);
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);
  EXPECT_EQ(mode_of(root_ / "config" / "tamrix-gui"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(files::create_private_directories(deep.string()));  // all there already

  // The temporary stream closes at the end of the statement, leaving a regular file where a folder
  // is needed.
  std::ofstream(root_ / "plain") << "x";
  auto in_the_way = files::create_private_directories((root_ / "plain" / "sub").string());
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error(), ENOTDIR);
}

TEST_P(PrivateFiles, AnOpenFolderOfOursIsTightenedOnceWithOneLine) {
  tamrix::log::CaptureSink cap("warn");
  const fs::path dir = root_ / "tamrix-gui";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  files::tighten_own_folder(dir.string(), "test::files");
  EXPECT_EQ(mode_of(dir), 0700u);
  // Neither a folder already at 0700 nor a missing one may log, so the capture still holds one
  // entry.
  files::tighten_own_folder(dir.string(), "test::files");
  files::tighten_own_folder((root_ / "missing").string(), "test::files");
  const auto entries = cap.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "test::files");
  EXPECT_NE(entries[0].message.find("mode 0755"), std::string::npos) << entries[0].message;
}

TEST_P(PrivateFiles, FilesAreMade0600OrTightenedWithTheirContentKept) {
  const fs::path fresh = root_ / "imgui.ini";
  ASSERT_TRUE(files::make_private_file(fresh.string()));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);

  const fs::path old = root_ / "old.ini";
  std::ofstream(old) << "[Window][x]\n";
  // The stream's file starts as 0644 or 0666 depending on the umask; chmod ignores the umask and
  // gives both runs the same start.
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  ASSERT_TRUE(files::make_private_file(old.string()));
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(fs::file_size(old), 12u);

  const fs::path link = root_ / "link.ini";
  // The link leads to a valid file, so the refusal comes from the link itself and not from a
  // missing target.
  fs::create_symlink(old, link);
  auto refused = files::make_private_file(link.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ELOOP);
}

TEST_P(PrivateFiles, AWrittenFileIsWholeAnd0600AndNoLinkIsFollowed) {
  const fs::path tmp = root_ / "settings.json.tmp";
  // Longer than the new text on purpose: without truncation, old bytes would remain after the
  // three of "{}\n".
  std::ofstream(tmp) << "an older, longer temporary file";
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  ASSERT_TRUE(files::write_private_file(tmp.string(), "{}\n"));
  EXPECT_EQ(mode_of(tmp), 0600u);
  std::ifstream in(tmp);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{}\n");

  const fs::path target = root_ / "elsewhere";
  const fs::path link = root_ / "link.tmp";
  // The link dangles: following it while creating a file would bring the target into being, which
  // the last check rules out.
  fs::create_symlink(target, link);
  auto refused = files::write_private_file(link.string(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ELOOP);
  EXPECT_FALSE(fs::exists(target));
}

// Googletest needs a distinct name for each parameter, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFiles, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const auto& info) { return info.param == 0 ? std::string("Umask000") : std::string("Umask022"); });

}  // namespace
