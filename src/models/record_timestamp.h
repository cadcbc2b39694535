// The generation timestamp of a chained record: a Madrid date-time with its UTC offset, or,
// for a record read back from storage whose stored text cannot be read, that text unchanged,
// because the record's fingerprint was made from it.
#pragma once

#include <optional>
#include <string>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::models {

class RecordTimestamp {
 public:
  RecordTimestamp(const utils::DateTime& value) : value_(value) {}  // NOLINT
  // A stored text that is not a readable date-time.
  static RecordTimestamp kept_text(std::string text);

  // The date-time; none for a kept text.
  const std::optional<utils::DateTime>& date_time() const { return value_; }
  // The ISO date-time text of the value (utils::isoformat), or the kept text unchanged.
  std::string text() const;

  bool operator==(const RecordTimestamp&) const = default;

 private:
  RecordTimestamp() = default;
  std::optional<utils::DateTime> value_;
  std::string text_;
};

// Reads a stored generation timestamp (nullptr: the key is missing): none for a missing or
// empty value (null, "", 0, false); the
// date-time of an ISO text; for any other value the warning of safe_parse_date, then a
// non-empty text is kept as it stands (a record chained with it keeps its fingerprint) and
// any other value gives none.
std::optional<RecordTimestamp> read_generation_timestamp(const json* value);

// The dictionary form: the text, or null when absent.
json generation_timestamp_json(const std::optional<RecordTimestamp>& value);

}  // namespace qv::models
