/*
 * Builds the whole results page as one HTML string from a Catalog, a base URL for articles and a
 * support number. RenderResultsPage writes the fixed introduction, then a contents list, then one
 * section for each verdict and note, and the helpers append to the same string in reading order.
 * Catalog text goes through EscapeHTML, directly or inside withPhoneLinks, exactly once on its way
 * out. Links within the page rely on matching ids: "contents", "verdict-" or "note-" plus the
 * catalog id, and the footnote pairs.
 */
#include "catalog/results_page.hpp"

namespace kestralux {
namespace {

// Everything the page looks like. No fonts, images or scripts from anywhere:
// the page has to work offline, saved to disk and printed by a customer.
constexpr std::string_view kStyle = R"css(
:root {
  --ink: #1b2430; --muted: #566170; --line: #dce2e9; --paper: #f4f6f9; --card: #fff;
  --accent: #0b5cad; --band: #12304f;
  --ok: #17663a; --ok-bg: #e3f3e8; --warn: #7a4b00; --warn-bg: #fff0c7;
  --fail: #a3211a; --fail-bg: #fde6e4; --error: #4b3a99; --error-bg: #ece8fb;
}
*, *::before, *::after { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body {
  margin: 0; background: var(--paper); color: var(--ink);
  font: 1rem/1.6 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  overflow-wrap: break-word;
}
.wrap { max-width: 46rem; margin: 0 auto; padding: 0 1.25rem; }
a { color: var(--accent); text-underline-offset: 0.15em; }
a:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; border-radius: 2px; }
h1, h2, h3 { line-height: 1.25; margin: 0; }
p { margin: 0.6rem 0 0; }
code { font-family: ui-monospace, "Cascadia Mono", Consolas, "DejaVu Sans Mono", monospace;
  font-size: 0.85em; overflow-wrap: anywhere; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0);
  white-space: nowrap; }

.masthead { background: var(--band); color: #fff; padding: 2.25rem 0 2rem; }
.brand { margin: 0 0 0.35rem; font-size: 0.8rem; font-weight: 700; letter-spacing: 0.14em;
  text-transform: uppercase; color: #a9c4e2; }
.masthead h1 { font-size: 2rem; font-weight: 700; }
.lede { font-size: 1.075rem; color: #dbe6f2; max-width: 40rem; }

main.wrap { padding-top: 1.75rem; padding-bottom: 0.5rem; }
.card, .verdict { background: var(--card); border: 1px solid var(--line); border-radius: 10px;
  padding: 1.35rem 1.5rem 1.4rem; margin: 0 0 1.25rem; }
.card h2 { font-size: 1.15rem; }

.legend { display: grid; grid-template-columns: max-content 1fr; gap: 0.55rem 0.9rem;
  margin: 0.9rem 0 0; align-items: baseline; }
.legend dt, .legend dd { margin: 0; }

.badge { display: inline-flex; align-items: center; gap: 0.4em; padding: 0.1em 0.65em;
  border-radius: 999px; font-size: 0.8125rem; font-weight: 650; line-height: 1.6;
  white-space: nowrap; background: #eceff3; color: #39424e; }
.badge::before { content: ""; width: 0.55em; height: 0.55em; border-radius: 50%;
  background: currentColor; }
.sev-ok .badge, .badge.sev-ok { background: var(--ok-bg); color: var(--ok); }
.sev-warn .badge, .badge.sev-warn { background: var(--warn-bg); color: var(--warn); }
.sev-fail .badge, .badge.sev-fail { background: var(--fail-bg); color: var(--fail); }
.sev-error .badge, .badge.sev-error { background: var(--error-bg); color: var(--error); }

.toc ol { list-style: none; margin: 0.75rem 0 0; padding: 0; }
.toc li { border-top: 1px solid var(--line); }
.toc li:first-child { border-top: 0; }
.toc a { display: grid; grid-template-columns: 1fr auto; align-items: center; gap: 0.75rem;
  padding: 0.55rem 0; text-decoration: none; color: var(--ink); }
.toc a:hover .toc-title { color: var(--accent); text-decoration: underline; }

.verdict { border-left: 6px solid #9aa4b1; scroll-margin-top: 1rem; }
.verdict.sev-ok { border-left-color: #1f8a4c; }
.verdict.sev-warn { border-left-color: #d48a00; }
.verdict.sev-fail { border-left-color: #c9302c; }
.verdict.sev-error { border-left-color: #6750c8; }
.verdict:target { box-shadow: 0 0 0 3px rgba(11, 92, 173, 0.35); }
.verdict h2 { font-size: 1.35rem; }
.meta { display: flex; flex-wrap: wrap; align-items: center; gap: 0.35rem 0.75rem;
  margin: 0.55rem 0 0; color: var(--muted); font-size: 0.875rem; }
.summary { font-weight: 600; margin-top: 0.9rem; }
.footnotes { font-size: 0.875rem; margin-top: 1rem; padding-left: 1.25rem; }
.todo { margin: 1rem 0 0; padding: 0.8rem 1rem; background: #f1f5fa;
  border-left: 3px solid var(--accent); border-radius: 0 6px 6px 0; }
.todo h3, .reading h3 { font-size: 0.8rem; letter-spacing: 0.08em; text-transform: uppercase;
  color: var(--muted); }
.todo p { margin-top: 0.3rem; }
.reading { margin-top: 1rem; }
.reading ul { margin: 0.3rem 0 0; padding-left: 1.2rem; }
.tel { white-space: nowrap; }
.back { font-size: 0.875rem; margin-top: 1rem; }

footer.wrap { color: var(--muted); font-size: 0.875rem; padding-bottom: 2.5rem; }

@media (max-width: 30rem) {
  .wrap { padding: 0 1rem; }
  .masthead { padding: 1.6rem 0 1.5rem; }
  .masthead h1 { font-size: 1.6rem; }
  .card, .verdict { padding: 1.1rem 1.1rem 1.2rem; }
  .verdict h2 { font-size: 1.2rem; }
  .legend { grid-template-columns: 1fr; gap: 0.15rem; }
  .legend dd { margin-bottom: 0.5rem; }
}

@media print {
  @page { margin: 16mm 15mm; }
  body { background: #fff; color: #000; font-size: 10.5pt; }
  .wrap { max-width: none; padding: 0; }
  .masthead { background: none; color: #000; padding: 0 0 8pt; border-bottom: 1.5pt solid #000; }
  .brand, .lede { color: #000; }
  main.wrap { padding-top: 10pt; }
  footer.wrap { padding-bottom: 0; }
  .toc, .back { display: none; }
  .card, .verdict { border: 1pt solid #777; border-radius: 0; padding: 8pt 10pt; margin-bottom: 10pt; }
  .verdict, .verdict.sev-ok, .verdict.sev-warn, .verdict.sev-fail, .verdict.sev-error {
    border-left: 4pt solid #000; break-inside: avoid; }
  .verdict:target { box-shadow: none; }
  .badge, .sev-ok .badge, .sev-warn .badge, .sev-fail .badge, .sev-error .badge,
  .badge.sev-ok, .badge.sev-warn, .badge.sev-fail, .badge.sev-error {
    background: none; color: #000; border: 1pt solid #000; }
  .meta, .todo h3, .reading h3, footer { color: #000; }
  .todo { background: none; border-left-color: #000; padding: 2pt 0 2pt 8pt; }
  h2, h3 { break-after: avoid; }
  p { orphans: 3; widows: 3; }
  a { color: #000; text-decoration: none; }
  a[href^="http"]::after { content: " (" attr(href) ")"; overflow-wrap: anywhere; }
}
)css";

struct SeverityLook {
  std::string_view cls;   // CSS class suffix; colours only
  std::string_view word;  // what the reader goes by, with or without colour
};

// In the fallback, `word` views the caller's own text, so the result must not outlive the string
// behind `severity`. The stylesheet has no rule for "sev-other", so such a badge keeps the grey of
// the plain .badge rule.
SeverityLook lookOf(std::string_view severity) {
  if (severity == "ok") return {"ok", "OK"};
  if (severity == "warn") return {"warn", "Warning"};
  if (severity == "fail") return {"fail", "Fail"};
  if (severity == "error") return {"error", "Error"};
  // A severity this page does not know still shows, uncoloured, as written.
  return {"other", severity};
}

// The test that gives a verdict. Two tests look at how the router treats
// voice: there the verdict tells which one.
std::string testOf(const Verdict& v) {
  // An area not listed here comes back as written, so the caller has to escape the result.
  if (v.Area == "sip") return "SIP signalling test";
  if (v.Area == "media") return "Call audio test";
  if (v.Area == "nat") return "NAT mapping test";
  // Any router verdict other than busy-line-poor is labelled as the marks test, so a new verdict
  // from another router test needs its own case here.
  if (v.Area == "router") return v.ID == "busy-line-poor" ? "Busy-line test" : "QoS marks test";
  if (v.Area == "overall") return "Whole test";
  return v.Area;
}

// The class goes in unescaped because lookOf only hands out fixed names for it. The word may be
// catalog text and is escaped. The "sr" span is hidden on screen but is there for screen readers,
// which would otherwise meet a lone "Fail".
void badge(std::string& out, std::string_view severity) {
  const SeverityLook look = lookOf(severity);
  out += "<span class=\"badge sev-";
  out += look.cls;
  out += "\"><span class=\"sr\">Severity: </span>";
  out += EscapeHTML(look.word);
  out += "</span>";
}

// Phone numbers as written in the texts ("+1 555 0100") dial as tel: links
// with only the digits and the leading plus.
std::string telURL(std::string_view phone) {
  std::string url = "tel:";
  for (char c : phone) {
    // A size of 4 means that only "tel:" is there so far, so a plus counts only in front of the
    // first digit. "+1 555 0100" becomes "tel:+15550100", while "555+2" becomes "tel:5552".
    if ((c >= '0' && c <= '9') || (c == '+' && url.size() == 4)) url += c;
  }
  return url;
}

// Escaped `text` in which the support number, wherever quoted, dials when
// tapped and never breaks across lines.
std::string withPhoneLinks(std::string_view text, std::string_view phone) {
  // Escaping comes first, and the number is then sought in its escaped form, so both sides are
  // spelt alike and the link's own markup is never escaped.
  std::string escaped = EscapeHTML(text);
  // An empty number would be found at every position without moving `from`, and the loop below
  // would never end.
  if (phone.empty()) return escaped;
  const std::string number = EscapeHTML(phone);
  const std::string link =
      "<a class=\"tel\" href=\"" + EscapeHTML(telURL(phone)) + "\">" + number + "</a>";
  std::string out;
  std::size_t from = 0;
  // The search runs over `escaped`, not `out`, so the number inside an inserted link is not linked
  // again. With the number "555", "Call 555 now" copies "Call ", adds the link and goes on from
  // position 8, leaving " now" for the append after the loop.
  for (std::size_t at; (at = escaped.find(number, from)) != std::string::npos;) {
    out.append(escaped, from, at - from);
    out += link;
    from = at + number.size();
  }
  out.append(escaped, from);
  return out;
}

void verdictSection(std::string& out, const Verdict& v, std::string_view kbURL,
                    std::string_view phone) {
  // Escaped once here because the id goes into several attributes and into visible text; the uses
  // below must not escape it again.
  const std::string id = EscapeHTML(v.ID);
  out += "<section class=\"verdict sev-";
  out += lookOf(v.Severity).cls;
  // This id is the target of the contents list and of the address VerdictURL builds, so changing
  // the prefix here alone would break both.
  out += "\" id=\"verdict-" + id + "\" aria-labelledby=\"verdict-" + id + "-title\">\n";
  out += "<h2 id=\"verdict-" + id + "-title\">" + EscapeHTML(v.Title) + "</h2>\n";
  out += "<p class=\"meta\">";
  // Spaces between the items: the layout spaces them anyway, but copied or
  // read-aloud text would otherwise run together ("FailSIP").
  badge(out, v.Severity);
  out += " <span>" + EscapeHTML(testOf(v)) + "</span>";
  out += " <span>Verdict <code>" + id + "</code></span></p>\n";
  // These three texts may quote the support number, so they go through withPhoneLinks, which also
  // escapes them. The title is only escaped and never gets a link.
  out += "<p class=\"summary\">" + withPhoneLinks(v.Summary, phone) + "</p>\n";
  out += "<p>" + withPhoneLinks(v.Explanation, phone) + "</p>\n";
  out += "<div class=\"todo\">\n<h3>What to do</h3>\n<p>" + withPhoneLinks(v.Action, phone) +
         "</p>\n</div>\n";
  // A verdict without articles gets no block at all, rather than a heading over an empty list.
  if (!v.KB.empty()) {
    out += "<div class=\"reading\">\n<h3>Further reading</h3>\n<ul>\n";
    for (const auto& link : v.KB) {
      std::string url(kbURL);
      // The slug is joined on with nothing in between, so kbURL has to bring its own final
      // separator: "kb/" and "router-configuration" give "kb/router-configuration". The joined
      // address is then escaped as a whole.
      url += link.Slug;
      out += "<li><a href=\"" + EscapeHTML(url) + "\">" + EscapeHTML(link.Label) + "</a></li>\n";
    }
    out += "</ul>\n</div>\n";
  }
  out += "<p class=\"back\"><a href=\"#contents\">Back to the list of findings</a></p>\n";
  out += "</section>\n";
}

// Lays out a note much like a verdict, but without a severity badge or further reading, since a
// Note has neither. It escapes in the same way, with the id done once up front.
void noteSection(std::string& out, const Note& n, std::string_view phone) {
  const std::string id = EscapeHTML(n.ID);
  // The "verdict" class lends the card its look, and with no sev- class beside it the left edge
  // stays grey. The "note-" prefix keeps the anchor apart from a verdict's that has the same id.
  out += "<section class=\"verdict note\" id=\"note-" + id + "\" aria-labelledby=\"note-" + id +
         "-title\">\n";
  out += "<h2 id=\"note-" + id + "-title\">" + EscapeHTML(n.Title) + "</h2>\n";
  out += "<p class=\"meta\"><span>Note</span> <span>In the report as <code>" + id +
         "</code></span></p>\n";
  // A note is a side remark, not a finding: its meaning reads as ordinary
  // text, not in the bold of a verdict's summary.
  out += "<p>" + withPhoneLinks(n.Meaning, phone) + "</p>\n";
  out += "<div class=\"todo\">\n<h3>What to do</h3>\n<p>" + withPhoneLinks(n.Action, phone) +
         "</p>\n</div>\n";
  // Needs the element with the id "contents" that RenderResultsPage writes. The print styles hide
  // this line, as they do the list it leads to.
  out += "<p class=\"back\"><a href=\"#contents\">Back to the list of findings</a></p>\n";
  out += "</section>\n";
}

}  // namespace

// Makes text fit for element content and for attributes in either kind of quote. It works in one
// pass, so the ampersands it writes are not escaped again, but calling it twice does change the
// text: "<" becomes "&lt;" and then "&amp;lt;". Bytes of multi-byte UTF-8 characters never equal
// one of the five characters and pass through unchanged.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the page from top to bottom in one go. Each element opened here is closed further down by
// a later literal, so moving a block means moving its closing tags too.
std::string RenderResultsPage(const Catalog& catalog, std::string_view kbURL,
                              std::string_view supportPhone) {
  std::string out;
  // Only a starting capacity that saves regrowth; a longer page still fits.
  out.reserve(32 * 1024);
  // The charset has to be declared early and has to be UTF-8, because EscapeHTML leaves bytes
  // outside ASCII as they are.
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Kestralux Network Test: your results explained</title>\n";
  out +=
      "<meta name=\"description\" content=\"What each finding of the Kestralux Network Test "
      "means and what to do about it.\">\n";
  out += "<style>";
  // Goes in raw, because browsers do not decode entities inside a style element: escaping would
  // break selectors such as a[href^="http"]. For the same reason the stylesheet must never contain
  // a closing style tag.
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";

  out += "<header class=\"masthead\">\n<div class=\"wrap\">\n";
  out += "<p class=\"brand\">Kestralux</p>\n<h1>Network Test results</h1>\n";
  out +=
      "<p class=\"lede\">What each finding of the network test means, and what to do "
      "about it.</p>\n</div>\n</header>\n";

  out += "<main class=\"wrap\">\n";
  out +=
      "<section class=\"card\" aria-labelledby=\"about\">\n<h2 id=\"about\">About the test</h2>\n";
  out +=
      "<p>The Kestralux Network Test runs on a computer in the office where the desk phones "
      "are. It sends test call signalling (SIP, the messages phones use to register and to "
      "set up calls) to the Kestralux test server and checks that it arrives unchanged. Then "
      "it sends a stream of audio-sized packets, as a phone call does, to find out whether "
      "the network can carry call audio.</p>\n";
  // Each superscript links to a footnote and has an id of its own, so that the footnote can link
  // back: score-ref with how-scored, options-ref with options-note. The numbers 1 and 2 are typed
  // by hand and have to follow the order of the footnote list below.
  out +=
      "<p>For each direction the report gives a call score from 1 to 5: how a phone call "
      "over this network would probably sound. 4.4 is the best a phone call reaches.<a "
      "href=\"#how-scored\" id=\"score-ref\"><sup>1</sup></a> Four more checks run only "
      "when asked for: several calls at once, how long the router keeps an idle phone "
      "reachable for incoming calls, whether the marks that put voice first on a busy "
      "line survive the way, and how a call fares while the office's internet line is full "
      "of uploads and downloads.<a href=\"#options-note\" "
      "id=\"options-ref\"><sup>2</sup></a></p>\n";
  out +=
      "<p>The test ends with a report of its findings, and each finding links to its own "
      "section below: what the test saw, what it means, and what to do.</p>\n";
  out += "<dl class=\"legend\">\n";
  // Has one row for each severity that lookOf knows. The keys are catalog severities, not display
  // words, so badge gives the legend the same wording and colours as the findings.
  const std::string_view legend[][2] = {
      {"ok", "Nothing on the network needs to change."},
      {"warn", "Calls may suffer at times; worth a closer look."},
      {"fail", "Phones will have trouble until this is fixed."},
      {"error", "The test could not run, so nothing was measured."},
  };
  for (const auto& [severity, meaning] : legend) {
    out += "<dt>";
    badge(out, severity);
    out += "</dt><dd>";
    out += EscapeHTML(meaning);
    out += "</dd>\n";
  }
  out += "</dl>\n";
  // The model's and the options' names, for whoever wants them, after the
  // plain words.
  out += "<ol class=\"footnotes\">\n";
  out +=
      "<li id=\"how-scored\">The score is the mean opinion score (MOS) that the ITU-T "
      "E-model gives a G.711 call over the measured loss, jitter and delay. <a "
      "href=\"#score-ref\">Back</a></li>\n";
  // The limits, durations and grade bounds in this text are typed in, not taken from constants, so
  // a change to the options or the grading has to be repeated here by hand.
  out +=
      "<li id=\"options-note\">With <code>-calls N</code> the test streams N calls at once "
      "(up to 32) and says how many of them the line carried well. With "
      "<code>-nat-lifetime</code> it measures how long the router keeps an idle phone "
      "reachable, up to <code>-nat-lifetime-max</code> seconds (300 by default, at most 600), "
      "and warns when that is 90 seconds or less. With <code>-qos</code> it sends short "
      "streams marked as voice (DSCP EF), video (AF41) and signalling (CS3) beside an "
      "unmarked one, and says for each mark and direction whether it arrived kept, cleared, "
      "changed or dropped. With <code>-load</code> it runs a test call for about 40 seconds "
      "while it fills the office's internet line upward, downward and both ways, so calls "
      "in progress are disturbed meanwhile; it grades each direction from A+ to F on the "
      "median delay the load added to the call (A+ under 5 ms, A under 30, B under 60, C "
      "under 200, D under 400, F above; the grades of public line tests) and warns when the "
      "call's audio was delayed by more than 100 ms or lost more than 1 % of its packets. A "
      "direction the test server would not let one test fill gets no grade. <a "
      "href=\"#options-ref\">Back</a></li>\n";
  out += "</ol>\n</section>\n";

  // The id "contents" is where the back link of every section leads.
  out += "<nav class=\"card toc\" id=\"contents\" aria-labelledby=\"contents-title\">\n";
  out += "<h2 id=\"contents-title\">Findings</h2>\n<ol>\n";
  // Lists the verdicts in catalog order, the same order in which their sections follow.
  for (const auto& v : catalog.Verdicts) {
    // The fragment repeats the prefix and escaping that verdictSection uses for its id. The space
    // after the title keeps it apart from the badge's text when the list is copied or read aloud.
    out += "<li><a href=\"#verdict-" + EscapeHTML(v.ID) + "\"><span class=\"toc-title\">" +
           EscapeHTML(v.Title) + "</span> ";
    badge(out, v.Severity);
    out += "</a></li>\n";
  }
  out += "</ol>\n";
  if (!catalog.Notes.empty()) {
    // The report's notes line gives bare ids: each is explained here.
    out += "<h3>Notes in the report</h3>\n<ol>\n";
    for (const auto& n : catalog.Notes) {
      // A note has no severity, so its id stands where a verdict shows its badge.
      out += "<li><a href=\"#note-" + EscapeHTML(n.ID) + "\"><span class=\"toc-title\">" +
             EscapeHTML(n.Title) + "</span> <code>" + EscapeHTML(n.ID) + "</code></a></li>\n";
    }
    out += "</ol>\n";
  }
  out += "</nav>\n";

  // Verdicts come before notes, as in the contents list, and both loops make a section for each
  // entry, so no link in that list lacks a target.
  for (const auto& v : catalog.Verdicts) verdictSection(out, v, kbURL, supportPhone);
  for (const auto& n : catalog.Notes) noteSection(out, n, supportPhone);
  out += "</main>\n";

  out += "<footer class=\"wrap\">\n";
  // Without a number the sentence would have nothing to offer, so the footer stays empty.
  if (!supportPhone.empty()) {
    // Passing the number as both the text and the number to look for turns all of it into one
    // dialling link.
    out += "<p>Questions about a result? Call Kestralux support on " +
           withPhoneLinks(supportPhone, supportPhone) + ".</p>\n";
  }
  out += "</footer>\n</body>\n</html>\n";
  return out;
}

}  // namespace kestralux
