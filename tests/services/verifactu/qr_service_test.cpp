/*
 * Checks the verification addresses QRService builds for an invoice and the QR images it draws
 * from them. The host comes from the mode held in the invoice, then from the stored setting, then
 * from the constructor's flag; the query comes from the tax ID, series and number, date and total.
 * Images are tested by decoding them with an outside program and comparing the text with the
 * address. Settings are written before the service that reads them is built.
 */
#include "services/verifactu/qr_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

using models::Invoice;

// The tax rate is the model's default, so a price of 100 gives the total 121.00.
Invoice invoice(std::string environment, std::string series = "A", std::string number = "000001",
                double unit_price = 100.0) {
  return Invoice({.invoice_number = std::move(number),
                  .invoice_series = std::move(series),
                  .issue_date = {2025, 1, 15},
                  .issuer = {.name = "Emisor", .nif = "B00000000"},
                  .items = {models::InvoiceItem({.unit_price = unit_price})},
                  .environment = std::move(environment)});
}

class QRServiceTest : public testing::IsolatedTest {
 protected:
  // The ASSERT leaves only this helper; the test that called it goes on with a recorded failure.
  void set_mode(const json& mode) {
    ASSERT_TRUE(config::SecureConfig().set("verifactu_mode", mode));
  }
};

TEST_F(QRServiceTest, AddressAndFormEncodedParameters) {
  const QRService qr;
  EXPECT_EQ(qr.generate_qr_url(invoice("local_compliance")),
            "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQRNoVerifactu"
            "?nif=B00000000&numserie=A-000001&fecha=15-01-2025&importe=121.00");
  // Letters outside ASCII are escaped byte by byte in UTF-8 (ñ becomes %C3%B1), a blank becomes a
  // plus and a literal plus %2B. Dividing 2.675 by 1.21 makes the total with tax come back to
  // about 2.675, printed 2.67.
  const struct {
    std::string series, number;
    double unit_price;
    std::string query;
  } cases[] = {
      {"", "A/2025 7", 0.0, "?nif=B00000000&numserie=A%2F2025+7&fecha=15-01-2025&importe=0.00"},
      {"Año", "x_y.z~1", -100.0,
       "?nif=B00000000&numserie=A%C3%B1o-x_y.z~1&fecha=15-01-2025&importe=-121.00"},
      {"", "a&b=c+d%", 2.675 / 1.21,
       "?nif=B00000000&numserie=a%26b%3Dc%2Bd%25&fecha=15-01-2025&importe=2.67"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qr.generate_qr_url(invoice("production", c.series, c.number, c.unit_price)),
              std::string(QRService::BASE_URL_PRODUCTION) + c.query)
        << c.number;
  }
}

TEST_F(QRServiceTest, ModeFromTheRecordThenTheSettings) {
  set_mode("local_compliance");
  // The record's own mode wins over a setting changed since.
  EXPECT_TRUE(QRService()
                  .generate_qr_url(invoice("production"))
                  .starts_with(std::string(QRService::BASE_URL_PRODUCTION) + "?"));
  EXPECT_TRUE(QRService()
                  .generate_qr_url(invoice("preproduction"))
                  .starts_with(std::string(QRService::BASE_URL_PREPRODUCTION) + "?"));
  // A known mode in the settings beats the flag, as "preproduction" with true shows. Null,
  // "disabled", a different letter case and a number are not known modes, and leave the choice to
  // the flag.
  const struct {
    json setting;
    bool use_production;
    std::string_view expected;
  } cases[] = {
      {"local_compliance", false, QRService::BASE_URL_LOCAL_COMPLIANCE},
      {"production", false, QRService::BASE_URL_PRODUCTION},
      {"preproduction", true, QRService::BASE_URL_PREPRODUCTION},
      {nullptr, true, QRService::BASE_URL_PRODUCTION},
      {nullptr, false, QRService::BASE_URL_PREPRODUCTION},
      {"disabled", true, QRService::BASE_URL_PRODUCTION},
      {"Production", false, QRService::BASE_URL_PREPRODUCTION},
      {7, false, QRService::BASE_URL_PREPRODUCTION},
  };
  for (const auto& c : cases) {
    set_mode(c.setting);
    const QRService qr(c.use_production);
    EXPECT_EQ(qr.base_url(), c.expected) << c.setting.dump();
    // An empty or "disabled" mode in the invoice counts as none, so the host must match base_url.
    for (const char* environment : {"", "disabled"}) {
      EXPECT_TRUE(
          qr.generate_qr_url(invoice(environment)).starts_with(std::string(c.expected) + "?"))
          << c.setting.dump() << " / " << environment;
    }
  }
}

TEST_F(QRServiceTest, UnreadableSettingsFallBackOnTheDefaultHost) {
  testing::write_file(data_dir() / "secure_config.json", "{not json");
  EXPECT_EQ(QRService(true).base_url(), QRService::BASE_URL_PRODUCTION);
  EXPECT_EQ(QRService(false).base_url(), QRService::BASE_URL_PREPRODUCTION);
}

TEST_F(QRServiceTest, ImageDecodesToTheAddress) {
  const QRService qr;
  for (const Invoice& i : {invoice("local_compliance"),
                           invoice("production", "Serie Ñ/2025", std::string(120, '7'))}) {
    const std::string url = qr.generate_qr_url(i);
    const utils::QrBitmap image = qr.generate_qr_image(i, 50);
    // 10 pixels per module, 4 modules of quiet zone: a side of (21 + 4 v + 8) x 10.
    ASSERT_EQ(image.side % 10, 0);
    // A side of 410 pixels, for example, is 41 modules, and 41 - 8 - 21 = 12 is a multiple of 4.
    EXPECT_EQ((image.side / 10 - 8 - 21) % 4, 0) << image.side;
    // The corner pixel lies in the quiet zone; the finder pattern starts 40 pixels in.
    EXPECT_TRUE(image.pixels[0] & 0x80);
    // A set bit is a light pixel, the highest bit being leftmost: pixel 40 of row 40 is the top
    // bit of byte 5.
    EXPECT_FALSE(image.pixels[40 * image.stride + 5] & (0x80 >> 0));

    const std::string png = qr.generate_qr_bytes(i);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const auto path = root() / "qr.png";
    testing::write_file(path, png);
    // zbarimg has to be installed; it ends the decoded text with a newline.
    const testing::CommandResult decoded =
        testing::run_command("zbarimg --raw -q " + path.string());
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, url + "\n");
  }
  EXPECT_LT(qr.generate_qr_image(invoice("production")).side,
            qr.generate_qr_image(invoice("production", "", std::string(150, 'X'))).side);
  EXPECT_EQ(qr.generate_qr_bytes(invoice("production"), "png"),
            qr.generate_qr_bytes(invoice("production")));
  EXPECT_THROW(qr.generate_qr_bytes(invoice("production"), "BMPX"), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services
