#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace kestralux {

struct KBLink {
  std::string Slug;
  std::string Label;
};

struct Verdict {
  std::string ID;
  std::string Area;
  std::string Severity;
  std::string Title;
  std::string Summary;
  std::string Explanation;
  std::string Action;
  std::vector<KBLink> KB;
};

// A side finding the report lists by id on its notes line; the results page
// explains it. Not a verdict: it has no severity and decides nothing.
struct Note {
  std::string ID;
  std::string Title;
  std::string Meaning;
  std::string Action;
};

struct Catalog {
  std::int64_t Schema = 0;
  std::string PageURL;
  std::vector<Verdict> Verdicts;
  std::vector<Note> Notes;

  // The first verdict in document order whose id equals `id` exactly, and
  // true; an empty verdict and false when there is none.
  std::pair<Verdict, bool> Find(std::string_view id) const;
};

// Decodes the catalog compiled into the program, afresh on every call.
std::expected<Catalog, Error> LoadCatalog();

// Decodes and checks a catalog document. Keys it does not know are ignored,
// missing keys leave their field empty. Fails with the decoder's message, or
// with "invalid verdict catalog" for a schema other than 1 or an empty page URL.
std::expected<Catalog, Error> LoadCatalogFrom(std::string_view document);

// "ok" 0, "warn" 1, "fail" 2, "error" 3; any other text -1. Case-sensitive.
int SeverityRank(std::string_view severity);

// The page URL, "#verdict-" and the id, with nothing in between.
std::string VerdictURL(const Catalog& catalog, std::string_view id);

// The compiled-in document, exactly as built (for tests and tools).
std::string_view CatalogDocument();

}  // namespace kestralux
