// The generation timestamp of a chained record: a Madrid date-time with its UTC offset, or,
// for a record read back from storage, the stored text exactly as written, because the
// record's fingerprint was made from it.
#pragma once

#include <optional>
#include <string>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::models {

class RecordTimestamp {
 public:
  RecordTimestamp(const utils::DateTime& value) : value_(value) {}  // NOLINT
  // A stored text kept as it stands, with the date-time it names when it reads as one.
  static RecordTimestamp kept_text(std::string text,
                                   std::optional<utils::DateTime> value = std::nullopt);

  // The date-time; none for a kept text that does not read.
  const std::optional<utils::DateTime>& date_time() const { return value_; }
  // The kept text unchanged, else the ISO date-time text of the value (utils::isoformat).
  std::string text() const;

  bool operator==(const RecordTimestamp&) const = default;

 private:
  RecordTimestamp() = default;
  std::optional<utils::DateTime> value_;
  // Empty unless the stored text differs from the ISO form of the value.
  std::string text_;
};

// Reads a stored generation timestamp (nullptr: the key is missing): none for a missing or
// empty value (null, "", 0, false); an ISO text gives its date-time, the text itself kept when
// it is written in another form than utils::isoformat's; for any other value the warning of
// safe_parse_date, then a non-empty text is kept as it stands (a record chained with it keeps
// its fingerprint) and any other value gives none.
std::optional<RecordTimestamp> read_generation_timestamp(const json* value);

// The dictionary form: the text, or null when absent.
json generation_timestamp_json(const std::optional<RecordTimestamp>& value);

}  // namespace qv::models
