// A random book of invoices through the figures against an independent model of the rule in
// python's decimal module (tests/support/invoice_figures_model.py), invoice by invoice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "support/python_script.h"
#include "support/source_paths.h"
#include "support/test_env.h"

namespace qv::models {
namespace {

// A written amount with up to `decimals` decimals between 0 and `top`.
double written(std::mt19937_64& random, int top, int decimals) {
  // The draw is made on whole units, 1 to top times the scale, so the amount is above zero. With
  // top 900 and 3 decimals the units run from 1 to 900000.
  int scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::uniform_int_distribution<int64_t> units(1, int64_t{top} * scale);
  // Going through text such as "1115e-3" gives the double nearest to the written decimal 1.115,
  // which is what reading a typed amount gives.
  return std::stod(std::to_string(units(random)) + "e-" + std::to_string(decimals));
}

TEST(InvoiceFiguresModel, ARandomBookMatchesThePythonDecimalModelInvoiceByInvoice) {
  qv::testing::TempDir folder;
  // The fixed seed repeats the same book on every run with one standard library. The distributions
  // may draw differently in another library.
  std::mt19937_64 random(68);
  // Every entry of a list is equally likely, so a repeated entry weighs more: S1 fills four of the
  // nine places in operations.
  const auto pick = [&](auto const& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, std::size(values) - 1)(random)];
  };
  const double vat_rates[] = {21.0, 21.0, 10.0, 4.0, 0.0};
  const char* operations[] = {"S1", "S1", "S1", "S1", "E1", "E6", "N1", "N2", "S2"};
  const double surcharges[] = {5.2, 1.4, 0.5};
  const double withholdings[] = {0.0, 7.0, 15.0, 19.0, 15.0, 7.0, 19.0};
  const char* regimes[] = {"01", "01", "01", "02"};

  std::vector<Invoice> book;
  json inputs = json::array();
  for (int n = 0; n < 2000; ++n) {
    InvoiceFields fields;
    // An issuer key would rule all the lines. Emptying it lets the regime drawn for a line take
    // part in splitting the rows.
    fields.issuer.default_clave_regimen = "";
    const bool surcharge_customer = n % 3 == 0;
    fields.irpf_rate = pick(withholdings);
    json lines = json::array();
    const int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int i = 0; i < count; ++i) {
      InvoiceItemFields item;
      const bool whole = random() % 2 == 0;
      item.quantity =
          whole ? Number(static_cast<int64_t>(random() % 12 + 1)) : Number(written(random, 20, 3));
      // Two draws in three ask for three decimals, which brings many products close to or onto
      // half a cent, where rounding rules differ.
      item.unit_price = written(random, 900, random() % 3 == 0 ? 2 : 3);
      item.vat_rate = pick(vat_rates);
      item.operation_type = pick(operations);
      item.regime_code = pick(regimes);
      item.discount = random() % 4 == 0 ? written(random, 40, 2) : 0.0;
      // A surcharge needs a surcharge customer, an S1 line and a VAT rate above zero; other lines
      // get 0.0.
      item.recargo_rate = surcharge_customer && item.operation_type == "S1" && item.vat_rate > 0
                              ? pick(surcharges)
                              : 0.0;
      // The model is fed from the built item, not from the raw fields, so both sides start from
      // the values as the constructor left them.
      const InvoiceItem built(item);
      lines.push_back({{"quantity", built.quantity.to_json()},
                       {"unit_price", built.unit_price},
                       {"vat_rate", built.vat_rate},
                       {"operation_type", built.operation_type},
                       {"regime", built.regime_code},
                       {"discount", built.discount},
                       {"recargo_rate", built.recargo_rate}});
      fields.items.push_back(built);
    }
    // The rate must be copied out here, because the next statement moves fields away.
    inputs.push_back({{"lines", std::move(lines)}, {"irpf_rate", fields.irpf_rate}});
    book.emplace_back(std::move(fields));
  }
  const auto file = folder.path() / "book.json";
  qv::testing::write_file(file, inputs.dump());
  const json model = qv::testing::run_python_script(
      folder.path(),
      qv::testing::read_file(qv::testing::source_dir() + "/tests/support/invoice_figures_model.py"),
      {"figures", file.string()});
  // This has to stop the test, since the loop below indexes the model by the position in the book.
  ASSERT_EQ(model.size(), book.size());

  int differing = 0;
  for (std::size_t n = 0; n < book.size(); ++n) {
    const InvoiceFigures f = invoice_figures(book[n]);
    json rows = json::array();
    for (const RateRow& row : f.rows) {
      // Amounts are compared as plain text, so the number of decimals counts as well as the value.
      rows.push_back({row.base.to_plain(), row.vat.to_plain(), row.surcharge.to_plain()});
    }
    const json ours = {{"rows", rows},
                       {"subtotal", f.subtotal.to_plain()},
                       {"vat", f.total_vat.to_plain()},
                       {"surcharge", f.total_recargo.to_plain()},
                       {"irpf", f.irpf.to_plain()},
                       {"total", f.total.to_plain()}};
    // The counter rises only on a mismatch. The first five are printed with their input and the
    // rest are just counted, which keeps the output readable.
    if (ours != model[n] && ++differing <= 5) {
      ADD_FAILURE() << "invoice " << n << ": " << inputs[n].dump() << "\nours  " << ours.dump()
                    << "\nmodel " << model[n].dump();
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace qv::models
