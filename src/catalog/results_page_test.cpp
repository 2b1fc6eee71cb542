/*
 * Renders results pages in memory and searches the HTML as plain text, without parsing it. Tests
 * that call LoadCatalog check the order, links and wording of the real content, while two tests
 * build a small catalog by hand to control every field that matters to them. Many checks compare
 * positions from std::string::find, where npos is the largest value: a missing string fails a
 * "less than" check by itself, but must be ruled out before its position is used as a start. The
 * tests share no state, as each renders its own page.
 */
#include "catalog/results_page.hpp"

#include <gtest/gtest.h>

namespace kestralux {
namespace {

TEST(EscapeHTML, ReplacesTheFiveSpecialCharacters) {
  // The "&amp;" row fixes that text is escaped again, not recognised as already escaped, so
  // callers must escape exactly once. The "<b>" row would give "&amp;lt;b&amp;gt;" if ampersands
  // were replaced after the angle brackets. Bytes outside ASCII pass through unchanged.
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
    // The closing quote keeps an id from matching a longer one that starts with it. The id is
    // searched for unescaped, so this works only while catalog ids hold none of the five special
    // characters.
    const std::string id = " id=\"verdict-" + v.ID + "\"";
    const std::size_t at = page.find(id);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    // A second element with the same id would make the link's target ambiguous.
    EXPECT_EQ(page.find(id, at + 1), std::string::npos);
    previous = at;
    const std::size_t toc = page.find("href=\"#verdict-" + v.ID + "\"");
    // The first section's id marks the end of the contents. A missing link gives npos and fails
    // here too.
    EXPECT_LT(toc, page.find(" id=\"verdict-")) << "not in the contents before the sections";
    for (const auto& kb : v.KB) {
      EXPECT_NE(page.find("href=\"https://kb.example/a/" + kb.Slug + "\"", at), std::string::npos)
          << kb.Slug;
    }
  }
}

// The report's notes line shows bare ids: each has its section, listed in
// the contents, with its meaning and what to do.
TEST(ResultsPage, DescribesTheChecksThatRunOnlyWhenAskedFor) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  const std::string page = RenderResultsPage(*catalog, "https://kb.example/a/", "");
  // The closing tag matters: without it, -nat-lifetime would be found inside -nat-lifetime-max.
  for (const char* option :
       {"<code>-calls N</code>", "<code>-nat-lifetime</code>", "<code>-nat-lifetime-max</code>",
        "<code>-qos</code>", "<code>-load</code>", "A+ under 5 ms", "call score"}) {
    EXPECT_NE(page.find(option), std::string::npos) << option;
  }
}

// Two tests judge the router's treatment of voice: each of their sections
// names its own.
TEST(ResultsPage, NamesTheTestBehindEachRouterVerdict) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  const std::string page = RenderResultsPage(*catalog, "https://kb.example/a/", "");
  for (const auto& [id, test] : {std::pair{"qos-marks-lost", "QoS marks test"},
                                 std::pair{"busy-line-poor", "Busy-line test"}}) {
    SCOPED_TRACE(id);
    const std::size_t at = page.find(std::string(" id=\"verdict-") + id + "\"");
    ASSERT_NE(at, std::string::npos);
    // Cut at the first closing tag after the id, so that a test name in a later section cannot
    // satisfy the check.
    const std::string section = page.substr(at, page.find("</section>", at) - at);
    EXPECT_NE(section.find(std::string("<span>") + test + "</span>"), std::string::npos);
  }
}

// Plain words first: the model's and the options' names only in the
// footnotes after them; a note's meaning in the weight of ordinary text.
TEST(ResultsPage, SaysItInPlainWordsFirst) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  const std::string page = RenderResultsPage(*catalog, "https://kb.example/a/", "");
  const std::size_t footnotes = page.find("<ol class=\"footnotes\">");
  // Must stop the test here: with npos as the limit, the next check would pass wherever the
  // sentence stood.
  ASSERT_NE(footnotes, std::string::npos);
  EXPECT_LT(page.find("4.4 is the best a phone call reaches"), footnotes);
  for (const char* name : {"ITU-T", "E-model", "G.711", "MOS", "-calls", "DSCP"}) {
    // The first occurrence counts, anywhere in the document, so a name in the head or the contents
    // fails as well.
    EXPECT_GT(page.find(name), footnotes) << name;
  }
  for (const auto& n : catalog->Notes) {
    // No closing tag in the search, so a summary that only begins with the meaning is caught too.
    EXPECT_EQ(page.find("<p class=\"summary\">" + EscapeHTML(n.Meaning)), std::string::npos)
        << n.ID;
  }
}

TEST(ResultsPage, ExplainsEveryNoteInCatalogOrder) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog) << catalog.error().message;
  // With no notes the loop below would pass without checking anything.
  ASSERT_FALSE(catalog->Notes.empty());
  const std::string page = RenderResultsPage(*catalog, "https://kb.example/a/", "+1 555 0100");
  // Starting from the last verdict's section makes the first note prove that notes come after all
  // verdicts.
  std::size_t previous = page.rfind(" id=\"verdict-");
  for (const auto& n : catalog->Notes) {
    SCOPED_TRACE(n.ID);
    const std::size_t at = page.find(" id=\"note-" + n.ID + "\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    previous = at;
    const std::size_t end = page.find("</section>", at);
    const std::string section = page.substr(at, end - at);
    for (const std::string& text : {n.Title, n.Meaning, n.Action}) {
      EXPECT_NE(section.find(EscapeHTML(text)), std::string::npos) << text;
    }
    EXPECT_LT(page.find("href=\"#note-" + n.ID + "\""), page.find(" id=\"verdict-"));
  }
}

TEST(ResultsPage, EscapesEveryTextItShows) {
  // Built by hand so that each shown field carries characters that need escaping.
  Catalog catalog{.Schema = 1, .PageURL = "https://x.example/r"};
  catalog.Verdicts.push_back({.ID = "a\"b",
                              .Area = "<area>",
                              .Severity = "sev'ere",
                              .Title = "<script>t</script>",
                              .Summary = "Tom & \"Jerry\"",
                              .Explanation = "it's <b>",
                              .Action = "call 1 <555>",
                              .KB = {{.Slug = "s\"lug", .Label = "<label>"}}});
  catalog.Notes.push_back(
      {.ID = "n<1>", .Title = "<i>note</i>", .Meaning = "x & \"y\"", .Action = "don't <act>"});
  const std::string page = RenderResultsPage(catalog, "https://kb.example/?q=\"", "1 <555>");
  // These must be absent from the whole page, so its fixed text and markup cannot use them either:
  // a <b> element or the word "don't" in the template would fail here.
  for (const char* raw :
       {"<script>t", "a\"b", "<area>", "sev'ere", "\"Jerry", "it's", "<b>", "<555>", "s\"lug",
        "<label>", "?q=\"", "n<1>", "<i>", "\"y\"", "don't", "<act>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  // The lower-case "call <a" comes from the verdict's action, not the footer: the support number
  // is turned into a link inside that text, dialling 1555 while showing the escaped original.
  // "?q=&quot;s&quot;lug" shows base address and slug joined with nothing between them.
  for (const char* escaped :
       {"&lt;script&gt;t&lt;/script&gt;", "verdict-a&quot;b", "&lt;area&gt;", "sev&#39;ere",
        "Tom &amp; &quot;Jerry&quot;", "it&#39;s &lt;b&gt;", "?q=&quot;s&quot;lug", "&lt;label&gt;",
        "call <a class=\"tel\" href=\"tel:1555\">1 &lt;555&gt;</a>", "note-n&lt;1&gt;",
        "&lt;i&gt;note&lt;/i&gt;", "x &amp; &quot;y&quot;", "don&#39;t &lt;act&gt;"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
}

// The support number dials with its digits and a leading plus only; a page
// built without a number offers none.
TEST(ResultsPage, SupportNumberDialsOnlyWhenThereIsOne) {
  Catalog catalog{.Schema = 1, .PageURL = "https://x.example/r"};
  // The action names no number, so a dialling link can come only from the footer.
  catalog.Verdicts.push_back({.ID = "a", .Severity = "ok", .Action = "Call us."});
  const struct {
    std::string_view phone;
    std::string_view footer;  // empty: no footer line at all
  } rows[] = {
      {"+1 555 0100",
       "<p>Questions about a result? Call Kestralux support on <a class=\"tel\" "
       "href=\"tel:+15550100\">+1 555 0100</a>.</p>\n"},
      {"0800 555 0100 + 2",
       "<p>Questions about a result? Call Kestralux support on <a class=\"tel\" "
       "href=\"tel:080055501002\">0800 555 0100 + 2</a>.</p>\n"},
      {"", ""},
  };
  // In the second row the plus is not leading and is dropped with the spaces: "0800 555 0100 + 2"
  // dials 080055501002.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.phone);
    const std::string page = RenderResultsPage(catalog, "https://kb.example/", row.phone);
    if (row.footer.empty()) {
      EXPECT_EQ(page.find("Questions about a result?"), std::string::npos);
      EXPECT_EQ(page.find("tel:"), std::string::npos);
    } else {
      EXPECT_NE(page.find(row.footer), std::string::npos) << page;
    }
  }
}

}  // namespace
}  // namespace kestralux
