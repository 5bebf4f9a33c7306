// Test support: a scratch folder that a test owns and that is gone, with
// everything in it, when the test ends.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace vs {

// A fresh folder made by mkdtemp, searchable by every user (mode 0755), so
// that a test may act as an unprivileged user inside it. A failure to make
// it fails the test and leaves path() empty.
// Thread safety: compatible.
class TempDir {
 public:
  // Makes `parent`/`prefix`.XXXXXX.
  explicit TempDir(std::string_view prefix = "vs_test", const std::filesystem::path& parent = "/tmp") {
    std::string tmpl = (parent / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
    path_ = tmpl;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms(0755), ec);
    if (ec) ADD_FAILURE() << "chmod " << tmpl << ": " << ec.message();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Returns the path of `name` inside the folder.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vs
