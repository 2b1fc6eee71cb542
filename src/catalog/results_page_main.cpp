// Writes the results page for the catalog compiled into this program, so the
// page and the program's verdict links always come from the same document.
//   results_page OUTPUT KB_URL
#include <cstdio>
#include <fstream>
#include <string>

#include "build_config.hpp"
#include "catalog/catalog.hpp"
#include "catalog/results_page.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: results_page OUTPUT KB_URL\n");
    return 2;
  }
  auto catalog = kestralux::LoadCatalog();
  if (!catalog) {
    std::fprintf(stderr, "results_page: %s\n", catalog.error().message.c_str());
    return 1;
  }
  const std::string page =
      kestralux::RenderResultsPage(*catalog, argv[2], kestralux::build::kSupportPhone);
  // Binary mode: the same bytes on every build host.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::fprintf(stderr, "results_page: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
