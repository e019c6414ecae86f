/*
 * Makes a uniquely named directory, fills it on request and deletes the tree at destruction.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace bastrel::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "bastrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real name only afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Passing ec keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  // Writing the same path again replaces its earlier content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

}  // namespace bastrel::testing
