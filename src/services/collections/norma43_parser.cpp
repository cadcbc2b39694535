#include "services/collections/norma43_parser.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/logging.h"
#include "utils/money.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.norma43_parser"); }

// A malformed field or record: its message goes to the result, never further.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One record, extended with spaces to the record width; columns count characters.
class Record {
 public:
  explicit Record(std::string_view line) : text_(line) {
    utils::for_each_code_point(text_, [&](std::size_t begin, std::size_t, int32_t) {
      starts_.push_back(begin);
      return true;
    });
    while (starts_.size() < RECORD_WIDTH) {
      starts_.push_back(text_.size());
      text_ += ' ';
    }
    starts_.push_back(text_.size());
  }

  // Columns [from, to), as read.
  std::string cut(std::size_t from, std::size_t to) const {
    return text_.substr(starts_[from], starts_[to] - starts_[from]);
  }
  std::string stripped(std::size_t from, std::size_t to) const {
    return utils::strip(cut(from, to));
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;  // byte offset of each character, then the end
};

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string where(int line_no) { return "line " + std::to_string(line_no) + ": "; }

int64_t to_int(const std::string& field, int line_no, std::string_view what) {
  std::string digits = utils::strip(field);
  if (digits.empty()) digits = "0";
  // Fields are at most 14 digits wide; a longer run would not be a field of this format.
  if (!all_digits(digits) || digits.size() > 18) {
    throw ParseError(where(line_no) + std::string(what) + " is not numeric (" + utils::repr(field) +
                     ")");
  }
  return std::stoll(digits);
}

double to_amount(const std::string& field, int line_no, std::string_view what) {
  return static_cast<double>(to_int(field, line_no, what)) / 100.0;
}

std::string to_date(const std::string& field, int line_no, std::string_view what) {
  const std::string digits = utils::strip(field);
  const auto fail = [&] {
    return ParseError(where(line_no) + std::string(what) + " is not a date (" + utils::repr(field) +
                      ")");
  };
  if (digits.size() != 6 || !all_digits(digits)) throw fail();
  const int month = std::stoi(digits.substr(2, 2));
  const int day = std::stoi(digits.substr(4, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) throw fail();
  return "20" + digits.substr(0, 2) + "-" + digits.substr(2, 2) + "-" + digits.substr(4, 2);
}

json new_account(const Record& rec, int line_no) {
  json account = json::object();
  account["entity"] = rec.cut(2, 6);
  account["office"] = rec.cut(6, 10);
  account["account"] = rec.cut(10, 20);
  const std::string ccc = ccc_from_parts(rec.cut(2, 6), rec.cut(6, 10), rec.cut(10, 20));
  account["ccc"] = ccc;
  account["iban"] = iban_from_ccc(ccc);
  account["date_from"] = to_date(rec.cut(20, 26), line_no, "start date");
  account["date_to"] = to_date(rec.cut(26, 32), line_no, "end date");
  const double opening = to_amount(rec.cut(33, 47), line_no, "opening balance");
  account["opening_balance"] = rec.cut(32, 33) == "1" ? -opening : opening;
  const std::string code = rec.stripped(47, 50);
  const auto known = CURRENCY_CODES.find(code);
  account["currency"] = known != CURRENCY_CODES.end() ? known->second : code.empty() ? "EUR" : code;
  account["info_mode"] = rec.stripped(50, 51);
  account["name"] = rec.stripped(51, 77);
  for (const char* key :
       {"closing_balance", "debit_count", "credit_count", "debit_total", "credit_total"}) {
    account[key] = nullptr;
  }
  account["movements"] = json::array();
  account["line"] = line_no;
  return account;
}

json new_movement(const Record& rec, int line_no) {
  const std::string sign = rec.cut(27, 28);
  if (sign != "1" && sign != "2") {
    throw ParseError(where(line_no) + "debit/credit flag must be 1 or 2 (" + utils::repr(sign) +
                     ")");
  }
  const bool is_credit = sign == "2";
  const double amount = utils::round2(to_amount(rec.cut(28, 42), line_no, "amount"));
  const std::string op_date = to_date(rec.cut(10, 16), line_no, "operation date");
  const std::string value_date = to_date(rec.cut(16, 22), line_no, "value date");
  const std::string concept_code = rec.cut(22, 24);
  const auto label = COMMON_CONCEPTS.find(concept_code);
  json mov = json::object();
  mov["line"] = line_no;
  mov["office"] = rec.stripped(6, 10);
  mov["op_date"] = op_date;
  mov["value_date"] = value_date;
  mov["concept"] = concept_code;
  mov["concept_label"] = label != COMMON_CONCEPTS.end() ? label->second : "";
  mov["own_concept"] = rec.stripped(24, 27);
  mov["is_credit"] = is_credit;
  mov["amount"] = amount;
  mov["signed_amount"] = utils::round2(is_credit ? amount : -amount);
  mov["document"] = rec.stripped(42, 52);
  mov["ref1"] = rec.stripped(52, 64);
  mov["ref2"] = rec.stripped(64, 80);
  mov["concepts"] = json::array();
  return mov;
}

// Runs of white space as one blank, none at the ends.
std::string collapse_space(std::string_view text) {
  std::string out;
  bool pending = false;
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t end, int32_t c) {
    if (c >= 0 && utils::is_space(static_cast<char32_t>(c))) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(text.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

struct State {
  json accounts = json::array();
  std::optional<json> current;
  json* last_mov = nullptr;  // inside current's movements
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  int64_t records = 0;
};

void close_account(State& state, const Record* trailer, int line_no) {
  if (!state.current) return;
  json& account = *state.current;
  json& movements = account["movements"];
  int64_t debits = 0;
  int64_t credits = 0;
  double debit_sum = 0.0;
  double credit_sum = 0.0;
  double signed_sum = 0.0;
  for (const auto& mov : movements) {
    const bool credit = mov["is_credit"].get<bool>();
    (credit ? credits : debits) += 1;
    (credit ? credit_sum : debit_sum) += mov["amount"].get<double>();
    signed_sum += mov["signed_amount"].get<double>();
  }
  if (trailer == nullptr) {
    state.warnings.push_back(where(account["line"].get<int>()) + "account has no 33 trailer");
  } else {
    try {
      account["debit_count"] = to_int(trailer->cut(20, 25), line_no, "debit count");
      account["debit_total"] = to_amount(trailer->cut(25, 39), line_no, "debit total");
      account["credit_count"] = to_int(trailer->cut(39, 44), line_no, "credit count");
      account["credit_total"] = to_amount(trailer->cut(44, 58), line_no, "credit total");
      const double closing = to_amount(trailer->cut(59, 73), line_no, "closing balance");
      account["closing_balance"] = trailer->cut(58, 59) == "1" ? -closing : closing;
      const int64_t debit_count = account["debit_count"].get<int64_t>();
      const int64_t credit_count = account["credit_count"].get<int64_t>();
      if (debit_count != debits || credit_count != credits) {
        state.warnings.push_back(where(line_no) + "trailer counts " + std::to_string(debit_count) +
                                 "/" + std::to_string(credit_count) + " differ from parsed " +
                                 std::to_string(debits) + "/" + std::to_string(credits));
      }
      const double tot_d = utils::round2(debit_sum);
      const double tot_c = utils::round2(credit_sum);
      const double debit_total = account["debit_total"].get<double>();
      const double credit_total = account["credit_total"].get<double>();
      if (std::abs(tot_d - debit_total) > 0.005 || std::abs(tot_c - credit_total) > 0.005) {
        state.warnings.push_back(
            where(line_no) + "trailer totals " + utils::format_fixed(debit_total, 2) + "/" +
            utils::format_fixed(credit_total, 2) + " differ from parsed " +
            utils::format_fixed(tot_d, 2) + "/" + utils::format_fixed(tot_c, 2));
      }
    } catch (const ParseError& e) {
      state.warnings.push_back(e.what());
    }
  }
  if (account["closing_balance"].is_null()) {
    account["closing_balance"] =
        utils::round2(account["opening_balance"].get<double>() + signed_sum);
  }
  std::map<std::string, int> seen;
  for (auto& mov : movements) {
    const std::string base = movement_fingerprint(account, mov, 0);
    const int ordinal = seen[base]++;
    mov["fingerprint"] = ordinal == 0 ? base : movement_fingerprint(account, mov, ordinal);
    mov["text"] = movement_text(mov);
  }
  state.accounts.push_back(std::move(account));
  state.current.reset();
  state.last_mov = nullptr;
}

bool is_blank(std::string_view line) { return utils::strip(line).empty(); }

void handle_line(State& state, const std::string& line, int idx) {
  const Record rec(line);
  state.records += 1;
  const std::string code = rec.cut(0, 2);
  if (code == "11") {
    close_account(state, nullptr, idx);
    state.current = new_account(rec, idx);
  } else if (code == "22") {
    if (!state.current) throw ParseError(where(idx) + "movement before any account header (11)");
    json mov = new_movement(rec, idx);
    json& movements = (*state.current)["movements"];
    movements.push_back(std::move(mov));
    state.last_mov = &movements.back();
  } else if (code == "23") {
    if (state.last_mov == nullptr) {
      state.warnings.push_back(where(idx) + "concept line without a movement");
    } else if (const std::string text = collapse_space(rec.cut(4, 80)); !text.empty()) {
      (*state.last_mov)["concepts"].push_back(text);
    }
  } else if (code == "24") {
    if (state.last_mov != nullptr && !state.last_mov->contains("equivalence")) {
      (*state.last_mov)["equivalence"] = rec.stripped(4, 21);
    }
  } else if (code == "33") {
    if (!state.current) {
      state.warnings.push_back(where(idx) + "trailer (33) without an open account");
    } else {
      close_account(state, &rec, idx);
    }
  } else if (code == "88") {
    state.records -= 1;
    try {
      const int64_t declared = to_int(rec.cut(20, 26), idx, "record count");
      if (declared != state.records) {
        state.warnings.push_back(where(idx) + "file declares " + std::to_string(declared) +
                                 " records, found " + std::to_string(state.records));
      }
    } catch (const ParseError& e) {
      state.warnings.push_back(e.what());
    }
  } else {
    state.warnings.push_back(where(idx) + "unknown record type " + utils::repr(code) + " ignored");
  }
}

// Lines end at "\r\n", a lone "\r" or a lone "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The first MAX_MESSAGES texts, then how many more there were.
json first_messages(const std::vector<std::string>& messages) {
  if (messages.size() <= MAX_MESSAGES) return messages;
  json kept(std::vector<std::string>(messages.begin(), messages.begin() + MAX_MESSAGES));
  kept.push_back(std::to_string(messages.size() - MAX_MESSAGES) + " more messages not shown");
  return kept;
}

json failed_result(std::string message) {
  json result = json::object();
  result["ok"] = false;
  result["errors"] = json::array({std::move(message)});
  result["warnings"] = json::array();
  result["accounts"] = json::array();
  result["movement_count"] = 0;
  return result;
}

}  // namespace

std::string decode_bytes(std::string_view raw) {
  bool latin1 = false;
  for (const char byte : raw) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= 0x80 && utils::cp1252_char(b) == 0) latin1 = true;
  }
  std::string out;
  out.reserve(raw.size());
  for (const char byte : raw) {
    const auto b = static_cast<unsigned char>(byte);
    utils::append_utf8(out, latin1 ? b : utils::cp1252_char(b));
  }
  return out;
}

json parse_norma43_text(std::string_view text) {
  State state;
  int idx = 0;
  for (const std::string_view raw_line : split_lines(text)) {
    ++idx;
    if (is_blank(raw_line)) continue;
    try {
      handle_line(state, std::string(raw_line), idx);
    } catch (const ParseError& e) {
      state.errors.push_back(e.what());
    } catch (const std::exception& e) {
      state.errors.push_back(where(idx) + e.what());
    }
  }
  close_account(state, nullptr, idx);
  if (state.accounts.empty() && state.errors.empty()) {
    state.errors.push_back("no account header (11) found: not a Norma 43 file");
  }
  std::size_t movement_count = 0;
  for (const auto& account : state.accounts) movement_count += account["movements"].size();
  json result = json::object();
  result["ok"] = state.errors.empty();
  result["errors"] = first_messages(state.errors);
  result["warnings"] = first_messages(state.warnings);
  result["accounts"] = std::move(state.accounts);
  result["movement_count"] = movement_count;
  return result;
}

json parse_norma43(const std::filesystem::path& path) {
  std::string raw;
  return parse_norma43(path, raw);
}

json parse_norma43(const std::filesystem::path& path, std::string& raw) {
  raw.clear();
  try {
    raw = utils::read_regular_file(path, MAX_STATEMENT_BYTES);
  } catch (const std::exception& e) {
    return failed_result(std::string("cannot read file: ") + e.what());
  }
  try {
    return parse_norma43_text(decode_bytes(raw));
  } catch (const std::exception& e) {
    logger()->error("norma43: parse failed: {}", e.what());
    return failed_result(std::string("parse failed: ") + e.what());
  }
}

}  // namespace qv::services
