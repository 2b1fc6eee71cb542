#pragma once

#include <string>
#include <string_view>

#include "catalog/catalog.hpp"

namespace kestralux {

// `text` with &, <, >, " and ' replaced by character references, safe both
// as element content and inside a quoted attribute value.
std::string EscapeHTML(std::string_view text);

// The results page the reports link to: one self-contained HTML document
// with a section id="verdict-<id>" per verdict, in catalog order. Knowledge-
// base links are `kbURL` followed by the article's slug; `supportPhone` is
// quoted at the end when not empty. The same arguments give the same bytes.
std::string RenderResultsPage(const Catalog& catalog, std::string_view kbURL,
                              std::string_view supportPhone);

}  // namespace kestralux
