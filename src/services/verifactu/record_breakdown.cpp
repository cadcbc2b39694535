#include "services/verifactu/record_breakdown.h"

#include <array>
#include <cstddef>

#include "utils/xml_parse.h"

namespace qv::services::record_breakdown {
namespace {

using utils::Decimal;

// The texts of one DetalleDesglose that a row reads, each that of its first child so named.
constexpr std::array<std::string_view, 7> FIELDS = {
    "CalificacionOperacion",         "OperacionExenta",  "TipoImpositivo",
    "BaseImponibleOimporteNoSujeto", "CuotaRepercutida", "TipoRecargoEquivalencia",
    "CuotaRecargoEquivalencia"};
enum Field : std::size_t { CALIFICACION, EXENTA, RATE, BASE, VAT, RE_RATE, RE };

struct Detail {
  std::array<std::string, FIELDS.size()> text;
  std::array<bool, FIELDS.size()> seen{};
};

// Follows the document as it is read: the first RegistroAlta anywhere, its first Desglose
// child, that one's DetalleDesglose children and, of each, the text a child holds before its
// first element child.
class BreakdownReader : public utils::XmlEvents {
 public:
  std::vector<Detail> details;
  bool desglose_found = false;

  void start(std::string_view name) override {
    ++depth_;
    if (field_ != NONE && depth_ == field_depth_ + 1) field_ = NONE;  // its text ends here
    if (done_) return;
    if (alta_depth_ == 0) {
      if (name == "RegistroAlta") alta_depth_ = depth_;
    } else if (desglose_depth_ == 0) {
      if (depth_ == alta_depth_ + 1 && name == "Desglose") {
        desglose_depth_ = depth_;
        desglose_found = true;
      }
    } else if (depth_ == desglose_depth_ + 1) {
      in_detail_ = name == "DetalleDesglose";
      if (in_detail_) details.emplace_back();
    } else if (in_detail_ && depth_ == desglose_depth_ + 2) {
      for (std::size_t f = 0; f < FIELDS.size(); ++f) {
        if (name != FIELDS[f] || details.back().seen[f]) continue;
        details.back().seen[f] = true;
        field_ = f;
        field_depth_ = depth_;
      }
    }
  }

  void end() override {
    if (field_ != NONE && depth_ == field_depth_) field_ = NONE;
    if (depth_ == desglose_depth_ || depth_ == alta_depth_) done_ = true;
    if (depth_ == desglose_depth_ + 1) in_detail_ = false;
    --depth_;
  }

  void text(std::string_view characters) override {
    if (field_ != NONE && depth_ == field_depth_) details.back().text[field_].append(characters);
  }

 private:
  static constexpr std::size_t NONE = FIELDS.size();
  int depth_ = 0;
  int alta_depth_ = 0;
  int desglose_depth_ = 0;
  bool in_detail_ = false;
  bool done_ = false;
  std::size_t field_ = NONE;
  int field_depth_ = 0;
};

// An absent element reads as zero; a present one must be a decimal number.
std::optional<Decimal> amount(const std::string& value) {
  if (value.empty()) return Decimal{0};
  return Decimal::parse(value);
}

}  // namespace

std::optional<std::vector<Row>> of(std::string_view record_xml) {
  if (record_xml.empty()) return std::nullopt;
  BreakdownReader reader;
  try {
    utils::read_xml_events(record_xml, reader, {.read_only = true});
  } catch (const utils::XmlParseError&) {
    return std::nullopt;
  }
  if (!reader.desglose_found) return std::nullopt;
  std::vector<Row> rows;
  for (const Detail& detail : reader.details) {
    Row row;
    row.op = detail.text[CALIFICACION];
    if (row.op.empty()) row.op = detail.text[EXENTA];
    const auto rate = amount(detail.text[RATE]);
    const auto base = amount(detail.text[BASE]);
    const auto vat = amount(detail.text[VAT]);
    const auto re_rate = amount(detail.text[RE_RATE]);
    const auto re = amount(detail.text[RE]);
    if (!rate || !base || !vat || !re_rate || !re) return std::nullopt;
    row.rate = *rate;
    row.base = *base;
    row.vat = *vat;
    row.re_rate = *re_rate;
    row.re = *re;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace qv::services::record_breakdown
