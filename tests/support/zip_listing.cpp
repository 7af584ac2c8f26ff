#include "tests/support/zip_listing.h"

#include <zip.h>

namespace tavrel::testing {

std::map<std::string, std::string> zipListing(const std::filesystem::path& archive) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    std::string content;
    if (!name.ends_with("/")) {
      zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
      char buffer[4096];
      zip_int64_t n = 0;
      while (file && (n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
      if (file) zip_fclose(file);
    }
    entries[name] = content;
  }
  zip_close(zip);
  return entries;
}

}  // namespace tavrel::testing
