/*
 * Turns a JSON document into a Catalog and looks things up in it. LoadCatalogFrom parses the text,
 * copies the known keys through field and the fromJSON overloads, and checks the schema and page
 * URL last. The helpers may throw JSON exceptions freely, because LoadCatalogFrom catches them and
 * returns an Error.
 */
#include "catalog/catalog.hpp"

#include <nlohmann/json.hpp>

namespace kestralux {
namespace {

using nlohmann::json;

// Reads `key` into `out` when present; a value of the wrong type throws
// json::type_error, which LoadCatalogFrom turns into the decoder's message.
template <typename T>
void field(const json& object, const char* key, T& out) {
  // A missing or null key leaves `out` untouched, so the member keeps its default.
  if (auto it = object.find(key); it != object.end() && !it->is_null()) it->get_to(out);
}

void fromJSON(const json& j, KBLink& link) {
  field(j, "slug", link.Slug);
  field(j, "label", link.Label);
}

void fromJSON(const json& j, Verdict& v) {
  field(j, "id", v.ID);
  field(j, "area", v.Area);
  field(j, "severity", v.Severity);
  field(j, "title", v.Title);
  field(j, "summary", v.Summary);
  field(j, "explanation", v.Explanation);
  field(j, "action", v.Action);
  if (auto it = j.find("kb"); it != j.end() && !it->is_null()) {
    // get_ref throws when "kb" is not an array, which rejects the whole document.
    for (const auto& item : it->get_ref<const json::array_t&>())
      fromJSON(item, v.KB.emplace_back());
  }
}

void fromJSON(const json& j, Note& n) {
  field(j, "id", n.ID);
  field(j, "title", n.Title);
  field(j, "meaning", n.Meaning);
  field(j, "action", n.Action);
}

}  // namespace

std::pair<Verdict, bool> Catalog::Find(std::string_view id) const {
  for (const auto& v : Verdicts) {
    if (v.ID == id) return {v, true};
  }
  return {Verdict{}, false};
}

std::expected<Catalog, Error> LoadCatalogFrom(std::string_view document) {
  Catalog catalog;
  try {
    const json doc = json::parse(document);
    if (!doc.is_object()) return std::unexpected(Error{"verdict catalog is not a JSON object"});
    field(doc, "schema", catalog.Schema);
    field(doc, "pageUrl", catalog.PageURL);
    if (auto it = doc.find("verdicts"); it != doc.end() && !it->is_null()) {
      for (const auto& item : it->get_ref<const json::array_t&>()) {
        // find on a value that is no object just reports the key as missing, so without this check
        // a plain string would load as an empty verdict.
        if (!item.is_object()) return std::unexpected(Error{"verdict is not a JSON object"});
        fromJSON(item, catalog.Verdicts.emplace_back());
      }
    }
    if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
      for (const auto& item : it->get_ref<const json::array_t&>()) {
        if (!item.is_object()) return std::unexpected(Error{"note is not a JSON object"});
        fromJSON(item, catalog.Notes.emplace_back());
      }
    }
  } catch (const json::exception& e) {
    return std::unexpected(Error{e.what()});
  }
  // Schema starts at 0, so a document without the key fails here just like one with the wrong
  // number.
  if (catalog.Schema != 1 || catalog.PageURL.empty()) {
    return std::unexpected(Error{"invalid verdict catalog"});
  }
  return catalog;
}

std::expected<Catalog, Error> LoadCatalog() {
  return LoadCatalogFrom(CatalogDocument());
}

int SeverityRank(std::string_view severity) {
  if (severity == "ok") return 0;
  if (severity == "warn") return 1;
  if (severity == "fail") return 2;
  if (severity == "error") return 3;
  return -1;
}

// The fragment must match the section ids that the results page writes.
std::string VerdictURL(const Catalog& catalog, std::string_view id) {
  std::string url = catalog.PageURL;
  url += "#verdict-";
  url += id;
  return url;
}

}  // namespace kestralux
