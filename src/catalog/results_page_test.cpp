#include "catalog/results_page.hpp"

#include <gtest/gtest.h>

namespace kestralux {
namespace {

TEST(EscapeHTML, ReplacesTheFiveSpecialCharacters) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"plain text, 5060/udp", "plain text, 5060/udp"},
      {"a & b", "a &amp; b"},
      {"<b>", "&lt;b&gt;"},
      {"\"q\"", "&quot;q&quot;"},
      {"service's", "service&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"1 % \xc3\xbc", "1 % \xc3\xbc"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(EscapeHTML(in), want) << in;
}

TEST(ResultsPage, LinksASectionPerVerdictInCatalogOrder) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog) << catalog.error().message;
  const std::string page = RenderResultsPage(*catalog, "https://kb.example/a/", "+1 555 0100");
  std::size_t previous = 0;
  for (const auto& v : catalog->Verdicts) {
    SCOPED_TRACE(v.ID);
    const std::string id = " id=\"verdict-" + v.ID + "\"";
    const std::size_t at = page.find(id);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    EXPECT_EQ(page.find(id, at + 1), std::string::npos);
    previous = at;
    const std::size_t toc = page.find("href=\"#verdict-" + v.ID + "\"");
    EXPECT_LT(toc, page.find(" id=\"verdict-")) << "not in the contents before the sections";
    for (const auto& kb : v.KB) {
      EXPECT_NE(page.find("href=\"https://kb.example/a/" + kb.Slug + "\"", at), std::string::npos)
          << kb.Slug;
    }
  }
}

TEST(ResultsPage, EscapesEveryTextItShows) {
  Catalog catalog{.Schema = 1, .PageURL = "https://x.example/r"};
  catalog.Verdicts.push_back({.ID = "a\"b",
                              .Area = "<area>",
                              .Severity = "sev'ere",
                              .Title = "<script>t</script>",
                              .Summary = "Tom & \"Jerry\"",
                              .Explanation = "it's <b>",
                              .Action = "call 1 <555>",
                              .KB = {{.Slug = "s\"lug", .Label = "<label>"}}});
  const std::string page = RenderResultsPage(catalog, "https://kb.example/?q=\"", "1 <555>");
  for (const char* raw : {"<script>t", "a\"b", "<area>", "sev'ere", "\"Jerry", "it's", "<b>",
                          "<555>", "s\"lug", "<label>", "?q=\""}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  for (const char* escaped :
       {"&lt;script&gt;t&lt;/script&gt;", "verdict-a&quot;b", "&lt;area&gt;", "sev&#39;ere",
        "Tom &amp; &quot;Jerry&quot;", "it&#39;s &lt;b&gt;", "?q=&quot;s&quot;lug", "&lt;label&gt;",
        "call <a class=\"tel\" href=\"tel:1555\">1 &lt;555&gt;</a>"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
}

}  // namespace
}  // namespace kestralux
