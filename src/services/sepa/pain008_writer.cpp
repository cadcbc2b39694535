/*
 * Turns a creditor and its groups of direct debits into the text of a SEPA pain.008 XML file.
 * write_pain008 checks the creditor and works out the file's count and sum, then adds one PmtInf
 * for each group that has items and, through add_transaction, one DrctDbtTxInf for each item. The
 * schema fixes the order of sibling elements, so the order of the add calls is part of the format.
 * Names and remittance text pass through sepa_text, amounts through money and IBANs through
 * iban_text. A refusal throws, so the caller gets a whole file or none.
 */
#include "services/sepa/pain008_writer.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"
#include "utils/xml_writer.h"

namespace qv::services {
namespace {

using utils::Decimal;
using utils::XmlElement;

constexpr std::string_view XSI = "http://www.w3.org/2001/XMLSchema-instance";

// Spelled out before the accents are dropped; "" removes the character.
const std::pair<char32_t, std::string_view> SPECIAL[] = {
    {U'\u00B7', ""},  {U'\u00DF', "ss"}, {U'\u00E6', "ae"}, {U'\u00C6', "AE"},
    {U'\u00F8', "o"}, {U'\u00D8', "O"},  {U'\u0153', "oe"}, {U'\u0152', "OE"},
    {U'\u0142', "l"}, {U'\u0141', "L"},  {U'&', "+"},
};

bool sepa_latin(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("/-?:().,+ ").find(c) != std::string_view::npos;
}

// str(value); "" for a missing or empty one.
std::string text_form(const json& value) {
  return utils::truthy(value) ? utils::to_str(value) : std::string();
}

std::string text_of(const json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : text_form(*it);
}

// A missing key throws from at(), while a text that is too long is cut to the limit, not refused.
std::string required_text(const json& map, const char* key, std::size_t limit) {
  return utils::first_chars(utils::to_str(map.at(key)), limit);
}

// A stored IBAN in its canonical form, "" for none. One that fails the IBAN rule (a row saved
// before the rule was this strict) stops the file: the bank would refuse it.
std::string iban_text(const json& value, std::string_view whose) {
  const std::string text = text_form(value);
  // Text of blanks alone counts as no IBAN, so the callers report it as missing instead of
  // invalid.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "";
  utils::IbanCheck check = utils::check_iban(text);
  if (!check.error.empty()) throw Pain008Refusal(std::string(whose) + " IBAN: " + check.error);
  return std::move(check.iban);
}

std::string amount_text(const Decimal& amount) { return amount.to_plain(); }

// Returns the new child, so nested calls read from the inside out: add(add(p, "Id"), "IBAN", x)
// puts IBAN inside Id inside p.
XmlElement& add(XmlElement& parent, std::string tag, std::string text = {}) {
  return parent.add(std::move(tag), std::move(text));
}

// The agent element is written even without a BIC; the bank is then given as Othr/Id with
// NOT_PROVIDED. Spaces and lower case in a stored BIC are evened out first.
void add_agent(XmlElement& parent, const char* tag, const json& bic) {
  XmlElement& inst = add(add(parent, tag), "FinInstnId");
  std::string code = text_form(bic);
  code = utils::upper(utils::remove_spaces(code));
  if (!code.empty()) {
    add(inst, "BIC", code);
  } else {
    add(add(inst, "Othr"), "Id", std::string(NOT_PROVIDED));
  }
}

void add_transaction(XmlElement& pmt_inf, const json& item) {
  XmlElement& tx = add(pmt_inf, "DrctDbtTxInf");
  add(add(tx, "PmtId"), "EndToEndId", required_text(item, "end_to_end_id", SEPA_ID_MAX));
  XmlElement& amount = add(tx, "InstdAmt", amount_text(money(item.at("amount"))));
  amount.attributes.emplace_back("Ccy", "EUR");
  XmlElement& mandate = add(add(tx, "DrctDbtTx"), "MndtRltdInf");
  add(mandate, "MndtId", required_text(item, "mandate_ref", SEPA_ID_MAX));
  // Ten characters are the length of YYYY-MM-DD, so a time that follows the date is cut off.
  add(mandate, "DtOfSgntr", required_text(item, "signature_date", 10));
  add(mandate, "AmdmntInd", "false");
  add_agent(tx, "DbtrAgt", item.value("debtor_bic", json()));
  const std::string name = sepa_text(item.value("debtor_name", json()), SEPA_NAME_MAX);
  // Tested after the conversion, because a name made up only of characters outside the SEPA set
  // comes out empty.
  if (name.empty()) throw Pain008Refusal("debtor name is required");
  add(add(tx, "Dbtr"), "Nm", name);
  const std::string iban = iban_text(item.value("debtor_iban", json()), "debtor");
  if (iban.empty()) throw Pain008Refusal("debtor IBAN is required");
  add(add(add(tx, "DbtrAcct"), "Id"), "IBAN", iban);
  const std::string info = sepa_text(item.value("remittance_info", json()), SEPA_INFO_MAX);
  // Remittance information is optional, so the element is left out instead of being written empty.
  if (!info.empty()) add(add(tx, "RmtInf"), "Ustrd", info);
}

// Adds amounts that are already rounded, the same ones InstdAmt shows, so CtrlSum agrees with the
// transactions. Two amounts of "10.005" give 10.01 + 10.01 = 20.02, where rounding the sum would
// give 20.01.
Decimal group_total(const json& items) {
  Decimal total = Decimal(0).quantize(-2, utils::Rounding::half_up);
  for (const auto& item : items) total += money(item.at("amount"));
  return total;
}

}  // namespace

// Spells out the special characters, drops the accents, then turns each run of characters that are
// still not allowed into a single space. "Café & Té" becomes "Cafe + Te".
std::string sepa_text(const json& value, std::size_t limit) {
  const std::string text = text_form(value);
  std::string spelled;
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t end, int32_t c) {
    const auto* special =
        std::find_if(std::begin(SPECIAL), std::end(SPECIAL),
                     [&](const auto& entry) { return int32_t(entry.first) == c; });
    if (special != std::end(SPECIAL)) {
      spelled += special->second;
    } else {
      spelled.append(text, begin, end - begin);
    }
    return true;
  });
  // ASCII has nothing to decompose.
  const bool ascii = std::all_of(spelled.begin(), spelled.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string plain = ascii ? spelled : utils::decompose_without_marks(spelled);
  std::string kept;
  bool space = false;
  utils::for_each_code_point(plain, [&](std::size_t begin, std::size_t end, int32_t) {
    // A space takes the same path as a forbidden character: it only sets the flag, and one space
    // is written when an allowed character follows. That way the text has no leading, trailing or
    // double spaces.
    const bool allowed = end - begin == 1 && sepa_latin(plain[begin]) && plain[begin] != ' ';
    if (!allowed) {
      space = true;
      return true;
    }
    if (space && !kept.empty()) kept += ' ';
    space = false;
    kept += plain[begin];
    return true;
  });
  // Only ASCII is left: characters are bytes.
  return utils::strip(kept.substr(0, std::min(limit, kept.size())));
}

// Gives two decimals, rounded half up; null, empty text or 0 gives 0.00.
Decimal money(const json& value) {
  if (!utils::truthy(value)) return Decimal(0).quantize(-2, utils::Rounding::half_up);
  std::optional<Decimal> exact;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw std::runtime_error("amount is not a finite number");
    exact = Decimal::from_double(number);
  } else if (value.is_number_integer()) {
    exact = Decimal::parse(utils::to_str(value));
  } else if (value.is_string()) {
    exact = Decimal::parse(value.get<std::string>());
  }
  // Reached by text that is not a number and by types without a branch above, such as true or an
  // array.
  if (!exact) throw std::runtime_error("amount is not a decimal number: " + value.dump());
  try {
    return exact->quantize(-2, utils::Rounding::half_up);
  } catch (const std::invalid_argument& e) {
    // Rethrown as the type of the other errors above, so callers need not know what quantize
    // throws.
    throw std::runtime_error(std::string("amount out of range: ") + e.what());
  }
}

std::string write_pain008(std::string_view msg_id, std::string_view created_at,
                          const json& creditor, const json& groups) {
  std::vector<const json*> kept;
  // A group without items is left out, as it would produce a PmtInf with no transactions. The
  // pointers refer into groups, which outlives them.
  for (const auto& group : groups) {
    const auto items = group.find("items");
    if (items != group.end() && items->is_array() && !items->empty()) kept.push_back(&group);
  }
  if (kept.empty()) throw Pain008Refusal("no transactions");
  const std::string creditor_id = text_of(creditor, "creditor_id");
  const std::string creditor_iban = iban_text(creditor.value("iban", json()), "creditor");
  if (creditor_id.empty() || creditor_iban.empty()) {
    throw Pain008Refusal("creditor identifier and IBAN are required");
  }
  const std::string creditor_name = sepa_text(creditor.value("name", json()), SEPA_NAME_MAX);
  if (creditor_name.empty()) throw Pain008Refusal("creditor name is required");

  std::size_t count = 0;
  Decimal total = Decimal(0).quantize(-2, utils::Rounding::half_up);
  for (const json* group : kept) {
    // The header counts the whole file: groups of 2 and 3 items give 5 here, and 2 and 3 in their
    // own blocks.
    count += (*group)["items"].size();
    total += group_total((*group)["items"]);
  }

  XmlElement root("Document");
  root.attributes = {{"xmlns", std::string(PAIN008_NAMESPACE)}, {"xmlns:xsi", std::string(XSI)}};
  XmlElement& initiation = add(root, "CstmrDrctDbtInitn");
  XmlElement& header = add(initiation, "GrpHdr");
  add(header, "MsgId", utils::first_chars(msg_id, SEPA_ID_MAX));
  add(header, "CreDtTm", std::string(created_at));
  add(header, "NbOfTxs", std::to_string(count));
  add(header, "CtrlSum", amount_text(total));
  XmlElement& party = add(header, "InitgPty");
  add(party, "Nm", creditor_name);
  add(add(add(add(party, "Id"), "OrgId"), "Othr"), "Id", creditor_id);

  for (const json* group : kept) {
    const std::string sequence = text_of(*group, "sequence_type");
    if (std::find(SEQUENCE_TYPES.begin(), SEQUENCE_TYPES.end(), sequence) == SEQUENCE_TYPES.end()) {
      // Thrown while the tree is half built; no text has been produced yet, so nothing partial
      // gets out.
      throw Pain008Refusal("unknown sequence type: " + utils::repr(sequence));
    }
    const json& items = (*group)["items"];
    XmlElement& pmt = add(initiation, "PmtInf");
    add(pmt, "PmtInfId", required_text(*group, "pmt_inf_id", SEPA_ID_MAX));
    add(pmt, "PmtMtd", "DD");
    add(pmt, "BtchBookg", "true");
    add(pmt, "NbOfTxs", std::to_string(items.size()));
    add(pmt, "CtrlSum", amount_text(group_total(items)));
    XmlElement& type = add(pmt, "PmtTpInf");
    add(add(type, "SvcLvl"), "Cd", "SEPA");
    add(add(type, "LclInstrm"), "Cd", "CORE");
    add(type, "SeqTp", sequence);
    add(pmt, "ReqdColltnDt", required_text(*group, "collection_date", 10));
    add(add(pmt, "Cdtr"), "Nm", creditor_name);
    add(add(add(pmt, "CdtrAcct"), "Id"), "IBAN", creditor_iban);
    add_agent(pmt, "CdtrAgt", creditor.value("bic", json()));
    add(pmt, "ChrgBr", "SLEV");
    XmlElement& other = add(add(add(add(pmt, "CdtrSchmeId"), "Id"), "PrvtId"), "Othr");
    add(other, "Id", creditor_id);
    add(add(other, "SchmeNm"), "Prtry", "SEPA");
    // The transactions come last because the schema puts them after all the creditor's data in the
    // block.
    for (const auto& item : items) add_transaction(pmt, item);
  }

  utils::XmlWriteOptions options;
  options.encoding = "UTF-8";
  options.space_before_self_close = true;
  // A double quote needs no escaping in element text, only inside a quoted attribute.
  options.escape_quot_in_text = false;
  return utils::write_xml(root, options);
}

}  // namespace qv::services
