#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "error.hpp"
#include "probe/types.hpp"

// The two forms of the report: the JSON document (report_layout.cpp, built
// with json_writer.hpp) and the text for a person (text_report.cpp).
namespace kestralux::probe {

// A sink of bytes such as standard output: writes all of `bytes` or fails
// with an error.
using Writer = std::function<std::expected<void, Error>(std::string_view bytes)>;

// Writes `report` as one JSON document in a single write, followed by a line
// feed. Fails only when the writer fails; nothing is written twice.
std::expected<void, Error> WriteJSON(const Writer& out, const Report& report);

// The JSON document WriteJSON writes, line feed included.
std::string JSONDocument(const Report& report);

// The exit status from the overall severity's rank in the verdict catalog
// (SeverityRank): 0 for "ok", 1 for "warn" and "fail", 2 for "error" and for
// a text the catalog does not rank (case-sensitive).
int ExitCode(const Report& report);

// Writes the report for a person, in a single write, with the verdict texts
// and the page URL of `catalog`. Fails only when the writer fails.
std::expected<void, Error> WriteText(const Writer& out, const Report& report,
                                     const Catalog& catalog);

// Pieces of the text report, exposed for their tests.

// One line per pair of local and server port, in order of first occurrence,
// with the worst result of the pair; no indentation, no line end.
std::vector<std::string> sipSummary(const std::vector<SIPResult>& results);
// The call quality section; its "More:" link only when `linkVerdict` (not
// when the overall result links the same verdict).
void writeMedia(std::string& out, std::string_view pageURL, const MediaReport& media,
                bool linkVerdict = true);
// The NAT mapping section of the text report.
void writeNatLifetime(std::string& out, std::string_view pageURL, const NatLifetime& nat);
// The busy-line section of the text report.
void writeLoad(std::string& out, std::string_view pageURL, const Load& load);
// The QoS marks section of the text report.
void writeQos(std::string& out, std::string_view pageURL, const Qos& qos);
std::string valueOrUnknown(std::string_view text);

// `text` with the bytes that would steer a terminal (control characters but
// tab, and DEL) written as visible escapes ("\x1b"): what a middlebox put in
// a message must not drive the reader's console.
std::string printable(std::string_view text);
// Appends what a router changed in the probes, each change line once; the
// changed text is shown through printable.
void writeRouterChanges(std::string& out, const std::vector<SIPResult>& results);
// The shown name, the sent part and the received part of a change.
std::tuple<std::string, std::string, std::string> friendlyChange(const Change& change);
std::string changedValue(const Change& change, std::string_view line);
std::pair<std::string, std::string> tokenDiff(std::string_view sent, std::string_view received);
bool isTokenDelimiter(char c);

}  // namespace kestralux::probe
