// The ECB's reference-rate files: the rate cells, the XML of the daily and 90-day files, the
// history archive and its CSV, and the download of one file.
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "services/fx/fx_rate_service.h"
#include "utils/csv.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"
#include "utils/xml_parse.h"
#include "utils/zip_archive.h"

namespace qv::services {

namespace fx_rate_service {

namespace {

// Fetches one ECB file and turns it into a table keyed by day text and then by upper-case currency
// code. download looks up the path for the kind, sends the request through options_.http and hands
// the body to the zip path for hist or to the XML path for the other kinds. The zip path extracts
// one CSV member and passes its text to the CSV parser. Both parsers put each cell through rate,
// so only finite positive numbers reach the table. Unusable cells and days are skipped silently,
// while a failed transfer or a refused document raises FxOffline.
std::string attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return "";
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// Day and rate elements share the name Cube, so the time attribute tells them apart: a Cube with
// only currency and rate is not a day.
bool is_day(const xmlNode* node) {
  const std::string_view name = reinterpret_cast<const char*>(node->name);
  return name.ends_with("Cube") && !attribute(node, "time").empty();
}

void read_day(const xmlNode* day, RateTable& table) {
  std::map<std::string, double> rates;
  for (const xmlNode* child = day->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string code = attribute(child, "currency");
    // The attribute text becomes a JSON string, so rate parses it as text.
    const std::optional<double> value = rate(attribute(child, "rate"));
    if (!code.empty() && value) rates[utils::upper(code)] = *value;
  }
  // A day without one usable rate gets no entry, and a day met twice keeps the later map whole,
  // not a merge of both.
  if (!rates.empty()) table[attribute(day, "time")] = std::move(rates);
}

// Every element in document order, the root included.
void visit_days(const xmlNode* node, RateTable& table) {
  // Siblings are walked by the loop and children by recursion, so the call depth follows the
  // nesting and not the number of days.
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (is_day(node)) read_day(node, table);
    visit_days(node->children, table);
  }
}

// A missing list and an empty one both mean no filter, so every currency is kept.
std::optional<std::set<std::string>> filter_of(
    const std::optional<std::vector<std::string>>& currencies) {
  if (!currencies || currencies->empty()) return std::nullopt;
  std::set<std::string> codes;
  for (const std::string& code : *currencies) codes.insert(utils::upper(code));
  return codes;
}

bool ends_with_csv(std::string_view name) { return utils::lower(name).ends_with(".csv"); }

}  // namespace

// Takes text or a JSON number; any other type, booleans included, gives nothing. "1.25" gives
// 1.25, while 0 and -1.25 give nothing.
std::optional<double> rate(const json& value) {
  std::optional<double> number;
  if (value.is_string()) {
    number = utils::parse_float(value.get<std::string>());
  } else if (value.is_number()) {
    number = value.get<double>();
  }
  // Infinity would pass the sign test; not-a-number fails it.
  if (!number || !std::isfinite(*number) || !(*number > 0)) return std::nullopt;
  return number;
}

RateTable parse_ecb_xml(std::string_view data) {
  // Refused in any letter case before parsing, and after decoding by the parser itself.
  if (utils::declares_dtd_or_entity(data)) throw FxOffline("doctype_not_allowed");
  utils::XmlDocument doc;
  try {
    doc = utils::parse_xml(data);
  } catch (const utils::XmlParseError& error) {
    if (error.kind() == utils::XmlErrorKind::dtd) throw FxOffline("doctype_not_allowed");
    throw FxOffline(std::string("malformed_xml: ") + error.what());
  }
  RateTable table;
  visit_days(doc.root(), table);
  return table;
}

// With the header "Date,USD,JPY", a row "D,1.25,N/A" yields table[D] = {USD: 1.25}: the unreadable
// cell is dropped and the rest of the row stays.
RateTable parse_ecb_csv(std::string_view text,
                        const std::optional<std::vector<std::string>>& currencies) {
  const auto filter = filter_of(currencies);
  std::istringstream in{std::string(text)};
  utils::CsvRecordReader reader(in, utils::CsvDialect{});
  std::vector<std::string> header;
  if (auto first = reader.next()) {
    // Upper-cased like the filter's codes, since the two are compared as exact text.
    for (const std::string& cell : *first) header.push_back(utils::upper(utils::strip(cell)));
  }
  RateTable table;
  while (auto record = reader.next()) {
    if (record->empty()) continue;
    const std::string day = utils::strip((*record)[0]);
    if (day.empty()) continue;
    std::map<std::string, double> rates;
    // Stops at the shorter of header and row, so a short row is not read past its end and surplus
    // cells have no code to go under. Column 0 is the day, hence the start at 1.
    const std::size_t width = std::min(header.size(), record->size());
    for (std::size_t i = 1; i < width; ++i) {
      const std::string& code = header[i];
      // An empty heading, such as the one a trailing comma leaves, names no currency.
      if (code.empty() || (filter && !filter->contains(code))) continue;
      if (const auto value = rate(utils::strip((*record)[i]))) rates[code] = *value;
    }
    if (!rates.empty()) table[day] = std::move(rates);
  }
  return table;
}

RateTable parse_ecb_zip(std::string_view data,
                        const std::optional<std::vector<std::string>>& currencies) {
  std::string text;
  try {
    const auto archive = utils::ZipReader::from_bytes(std::string(data));
    const auto entries = archive->entries();
    // The first CSV in archive order is taken; with none, the read is still tried under HIST_CSV.
    const auto member = std::find_if(entries.begin(), entries.end(),
                                     [](const auto& entry) { return ends_with_csv(entry.name); });
    const std::string name = member == entries.end() ? std::string(HIST_CSV) : member->name;
    if (member != entries.end() && member->size > MAX_BYTES) throw FxOffline("too_large");
    // At most the declared size is read, and its checksum is checked at the end.
    text = utils::replace_ill_formed(archive->read(name, MAX_BYTES));
  } catch (const utils::ZipReadError& error) {
    throw FxOffline(std::string("bad_zip: ") + error.what());
  }
  return parse_ecb_csv(text, currencies);
}

}  // namespace fx_rate_service

namespace fx = fx_rate_service;

// The currencies narrow only the hist file; the XML kinds return all they hold. An unknown kind
// throws out_of_range before any request is made.
RateTable FxRateService::download(const std::string& kind,
                                  const std::optional<std::vector<std::string>>& currencies) {
  const auto file = std::find_if(fx::ECB_FILES.begin(), fx::ECB_FILES.end(),
                                 [&](const auto& entry) { return entry.first == kind; });
  if (file == fx::ECB_FILES.end()) throw std::out_of_range("no ECB file of kind " + kind);
  utils::HttpRequest request;
  request.url = options_.ecb_url + std::string(file->second);
  request.headers = {{"User-Agent", std::string(fx::USER_AGENT)}};
  request.connect_timeout = options_.timeout;
  request.stall_timeout = options_.timeout;
  // The whole transfer ends at the latest after a few slow waits.
  request.timeout = options_.timeout * 6;
  request.ca_bundle_path = options_.ca_bundle_path;
  request.max_response_bytes = fx::MAX_BYTES;
  request.follow_https_redirects = true;
  request.decode_content = true;
  const utils::HttpResponse response = options_.http(request);
  // Tested before answered, so a body over the limit is reported as too large whatever that flag
  // says.
  if (response.too_large) throw FxOffline("too_large");
  if (!response.answered) throw FxOffline(response.error);
  if (response.status_code != 200) {
    throw FxOffline("HTTP " + std::to_string(response.status_code));
  }
  // Checks the body actually held, so the limit does not rest on the too_large flag alone.
  if (response.body.size() > fx::MAX_BYTES) throw FxOffline("too_large");
  if (kind == "hist") return fx::parse_ecb_zip(response.body, currencies);
  return fx::parse_ecb_xml(response.body);
}

}  // namespace qv::services
