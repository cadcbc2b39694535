/*
 * Exercises the parsers that turn the ECB's XML, CSV and zipped CSV into one RateTable, keyed by
 * day and then by currency, with rates per euro. The cell reader comes first, because the XML and
 * CSV cases expect a cell it refuses to drop out without failing the document. Documents that
 * cannot be read at all raise FxOffline, whose message starts with a code that offline_message
 * hands to the assertions. The zip cases build real archives in a temporary folder.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "fx_test_support.h"
#include "services/fx/fx_rate_service.h"

namespace qv::services {
namespace {

namespace fx = fx_rate_service;
using testing::ecb_file;
using testing::python_zip;

// The message of the FxOffline `read` raises, or "" when it raises none.
template <class Read>
std::string offline_message(Read read) {
  try {
    read();
  } catch (const FxOffline& error) {
    return error.what();
  }
  return "";
}

TEST(FxRateCell, AcceptsOnlyFiniteDecimalNumbersAboveZero) {
  struct Case {
    json value;
    std::optional<double> expected;
  };
  // Text is trimmed and must be a number to its last character, so "1.1 GBP" and "1.2.3" give
  // nothing rather than 1.1 or 1.2. "1,08" is refused too: the comma is not taken as a decimal
  // point.
  const Case cases[] = {
      {"1.1617", 1.1617},
      {" 0.86665\t", 0.86665},
      {"1e2", 100.0},
      {2.5, 2.5},
      {"1,08", {}},
      {"0", {}},
      {"-1.5", {}},
      {"N/A", {}},
      {"", {}},
      {nullptr, {}},
      {"nan", {}},
      {"inf", {}},
      {0, {}},
      {"1.2.3", {}},
      {"1.1 GBP", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(fx::rate(c.value), c.expected) << c.value.dump();
}

TEST(FxEcbXml, ReadsTheReferenceFiles) {
  const RateTable daily = fx::parse_ecb_xml(ecb_file("eurofxref-daily.xml"));
  ASSERT_EQ(daily.size(), 1u);
  const auto& day = daily.at("2026-05-28");
  EXPECT_EQ(day.size(), 29u);
  EXPECT_EQ(day.at("USD"), 1.1617);
  EXPECT_EQ(day.at("GBP"), 0.86665);
  EXPECT_FALSE(day.contains("BGN"));

  const RateTable days = fx::parse_ecb_xml(ecb_file("eurofxref-hist-90d.xml"));
  std::vector<std::string> dates;
  for (const auto& [date, rates] : days) dates.push_back(date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2020-12-04", "2020-12-07", "2020-12-08", "2020-12-09",
                                             "2020-12-10"}));
  EXPECT_EQ(days.at("2020-12-10").at("USD"), 1.2115);
  EXPECT_EQ(days.at("2020-12-10").at("HRK") > 0, true);
}

TEST(FxEcbXml, NamespacesPlayNoPartAndBadCellsAreSkipped) {
  const std::string body =
      "<Cube><Cube time='2024-01-02'><Cube currency='usd' rate='1.1'/>"
      "<Cube currency='GBP' rate='0'/><Cube currency='JPY' rate='-3'/>"
      "<Cube currency='CHF' rate='NaN'/><Cube rate='2'/><Cube currency='SEK'/>"
      "<Other currency='NOK' rate='11.5'/></Cube>"
      "<Cube time='2024-01-03'><Cube currency='USD' rate='0'/></Cube>"
      "<Cube time=''><Cube currency='USD' rate='1.5'/></Cube></Cube>";
  // Just two cells of this body survive. The code usd is upper-cased, and NOK counts although its
  // element is called Other, since the attributes decide. Zero, negative and NaN rates go, as do
  // cells lacking a code or a rate. 2024-01-03 keeps no rate and the last day has an empty time,
  // so neither gets an entry.
  const RateTable expected = {{"2024-01-02", {{"USD", 1.1}, {"NOK", 11.5}}}};
  for (const std::string& document : {
           "<gesmes:Envelope xmlns:gesmes='http://www.gesmes.org/xml/2002-08-01' "
           "xmlns='http://www.ecb.int/vocabulary/2002-08-01/eurofxref'>" +
               body + "</gesmes:Envelope>",
           "<e:Envelope xmlns:e='urn:x'>" + body + "</e:Envelope>",
           "<Envelope>" + body + "</Envelope>",
       }) {
    EXPECT_EQ(fx::parse_ecb_xml(document), expected) << document;
  }
  // Prefixed day elements read like plain ones.
  EXPECT_EQ(fx::parse_ecb_xml("<r xmlns:x='urn:x'><x:Cube time='2024-01-02'>"
                              "<x:Cube currency='USD' rate='1.1'/></x:Cube></r>"),
            (RateTable{{"2024-01-02", {{"USD", 1.1}}}}));
  EXPECT_TRUE(fx::parse_ecb_xml("<Envelope><Cube/></Envelope>").empty());
}

TEST(FxEcbXml, ALaterDayReplacesAnEarlierOneUnlessItHasNoRate) {
  // The second block replaces the day as a whole, so GBP 0.8 from the first is gone, and within
  // that block the later USD cell wins: 1.3 over 1.2. The third block has no usable rate and
  // therefore leaves the day as it was.
  EXPECT_EQ(fx::parse_ecb_xml("<r><Cube time='2024-01-02'><Cube currency='USD' rate='1.1'/>"
                              "<Cube currency='GBP' rate='0.8'/></Cube>"
                              "<Cube time='2024-01-02'><Cube currency='USD' rate='1.2'/>"
                              "<Cube currency='USD' rate='1.3'/></Cube>"
                              "<Cube time='2024-01-02'><Cube currency='JPY' rate='x'/></Cube></r>"),
            (RateTable{{"2024-01-02", {{"USD", 1.3}}}}));
}

TEST(FxEcbXml, RefusesDeclarationsAndBadXml) {
  const std::string daily = ecb_file("eurofxref-daily.xml");
  const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string rest = daily.substr(daily.find("?>") + 2);
  // The daily file in UTF-16 with a DOCTYPE the byte search cannot see.
  std::string utf16 = "\xFF\xFE";
  // Each byte is followed by a zero byte, which gives little-endian UTF-16 as long as the text is
  // ASCII. The order matches the FF FE mark at the start.
  for (const char c : "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE Envelope>" + rest) {
    if (c == '\0') break;
    utf16 += c;
    utf16 += '\0';
  }
  struct Case {
    std::string data;
    std::string message;
  };
  const Case cases[] = {
      {prolog + "<!DOCTYPE Envelope>" + rest, "doctype_not_allowed"},
      {prolog + "<!doctype Envelope>" + rest, "doctype_not_allowed"},
      {prolog + "<!ENTITY x 'y'>" + rest, "doctype_not_allowed"},
      {utf16, "doctype_not_allowed"},
      {"", "malformed_xml: "},
      {"<Cube time='2024-01-02'>", "malformed_xml: "},
  };
  for (const Case& c : cases) {
    const std::string message = offline_message([&] { fx::parse_ecb_xml(c.data); });
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.data.substr(0, 60);
    // A code ending in a blank announces detail from the parser. Its wording is not fixed here,
    // but it must be present, hence the longer message.
    if (c.message.back() == ' ') {
      EXPECT_GT(message.size(), c.message.size());
    }
  }
}

TEST(FxEcbCsv, ReadsTheHistoryFileWithItsGapsAndFilters) {
  const std::string text = ecb_file("eurofxref-hist.csv");
  const RateTable all = fx::parse_ecb_csv(text);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(all.at("2025-05-09").at("USD"), 1.1252);
  EXPECT_FALSE(all.at("2025-05-09").contains("CYP"));  // N/A
  EXPECT_FALSE(all.at("2025-05-09").contains(""));     // the trailing comma
  EXPECT_EQ(all.at("1999-01-04").at("CYP"), 0.58231);
  // The filter ignores case: usd selects the USD column. An empty filter, as in the last check,
  // means no filter rather than no currency.
  const RateTable some = fx::parse_ecb_csv(text, std::vector<std::string>{"usd", "GBP"});
  EXPECT_EQ(some.at("1999-01-04"),
            (std::map<std::string, double>{{"USD", 1.1789}, {"GBP", 0.7111}}));
  EXPECT_EQ(fx::parse_ecb_csv(text, std::vector<std::string>{}), all);
}

TEST(FxEcbCsv, RecordsAsTheReaderTakesThem) {
  struct Case {
    const char* name;
    std::string text;
    RateTable expected;
  };
  // Cells are matched to the header by position, so the 9 in the fourth cell has no code and is
  // dropped. The quoted "1,1" is one cell and fails as a number without shifting GBP. A refused
  // cell does not erase an earlier good one: with the header USD,usd the row 1.1,x keeps 1.1,
  // while 1.1,1.2 gives 1.2.
  const Case cases[] = {
      {"short rows lack the last codes",
       "Date,USD,GBP\n2024-01-02,1.1\n2024-01-03,1.2,0.8,9\n",
       {{"2024-01-02", {{"USD", 1.1}}}, {"2024-01-03", {{"USD", 1.2}, {"GBP", 0.8}}}}},
      {"header only", "Date,USD,GBP\r\n", {}},
      {"empty text", "", {}},
      {"blank date and empty lines",
       "Date,USD\n\n  ,1.1\n2024-01-02, 1.3 \r",
       {{"2024-01-02", {{"USD", 1.3}}}}},
      {"decimal comma and quotes",
       "Date,USD,GBP\n2024-01-02,\"1,1\",\"0.8\"\n",
       {{"2024-01-02", {{"GBP", 0.8}}}}},
      {"repeated day, and a day without rates",
       "Date,USD\n2024-01-02,1.1\n2024-01-02,1.2\n"
       "2024-01-02,N/A\n",
       {{"2024-01-02", {{"USD", 1.2}}}}},
      {"a repeated column",
       "Date,USD,usd\n2024-01-02,1.1,1.2\n2024-01-03,1.1,x\n",
       {{"2024-01-02", {{"USD", 1.2}}}, {"2024-01-03", {{"USD", 1.1}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fx::parse_ecb_csv(c.text), c.expected) << c.name;
  // The daily CSV writes ", " between cells and a date in words, taken as it stands.
  const RateTable daily = fx::parse_ecb_csv(ecb_file("eurofxref.csv"));
  // The parser does not check the form of a date. The store does, and drops this very one.
  ASSERT_TRUE(daily.contains("17 August 2018"));
  EXPECT_EQ(daily.at("17 August 2018").at("USD"), 1.1391);
  EXPECT_EQ(daily.at("17 August 2018").size(), 32u);
}

// Sources are written to the test's own folder first, because python_zip takes pairs of member
// name and path on disk, not contents.
class FxEcbZip : public qv::testing::IsolatedTest {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = root() / name;
    qv::testing::write_file(path, bytes);
    return path.string();
  }
  std::string zip(const std::vector<std::pair<std::string, std::string>>& members) {
    return python_zip(root(), members);
  }
};

TEST_F(FxEcbZip, ReadsTheFirstCsvMemberOfTheArchive) {
  const std::string hist = ecb_file("eurofxref-hist.csv");
  const std::string path = file("hist.csv", hist);
  const std::string other = file("other.csv", "Date,USD\n2024-01-02,1.5\n");
  const std::string readme = file("readme.txt", "Date,USD\n2024-01-02,9\n");
  EXPECT_EQ(fx::parse_ecb_zip(zip({{"eurofxref-hist.csv", path}}), std::vector<std::string>{"usd"}),
            fx::parse_ecb_csv(hist, std::vector<std::string>{"USD"}));
  EXPECT_EQ(fx::parse_ecb_zip(zip({{"readme.txt", readme}, {"data/RATES.CSV", other}})),
            (RateTable{{"2024-01-02", {{"USD", 1.5}}}}));
  // Archive order decides, not the name: b.csv comes first and is read although a.csv sorts before
  // it. Above, readme.txt is passed over despite holding valid CSV, and data/RATES.CSV is found in
  // spite of its folder and capitals.
  EXPECT_EQ(fx::parse_ecb_zip(zip({{"b.csv", other}, {"a.csv", path}})),
            (RateTable{{"2024-01-02", {{"USD", 1.5}}}}));
  // Invalid UTF-8 becomes a replacement character, which spoils only its own cell.
  const std::string spoilt = file("spoilt.csv", "Date,USD,GBP\n2024-01-02,1.1\xFF,0.8\n");
  EXPECT_EQ(fx::parse_ecb_zip(zip({{"eurofxref-hist.csv", spoilt}})),
            (RateTable{{"2024-01-02", {{"GBP", 0.8}}}}));
}

TEST_F(FxEcbZip, RefusesWhatIsNotASoundArchiveWithACsvMember) {
  const std::string readme = file("readme.txt", "hello");
  const std::string big = file("big.csv", std::string(fx::MAX_BYTES + 1, '0'));
  std::string bad_crc = zip({{"eurofxref-hist.csv", file("h.csv", "Date,USD\n2024-01-02,1.1\n")}});
  // The CRC of the local header (offset 14) and of the central directory entry.
  bad_crc[14] ^= 0x01;
  // Both copies of the checksum get the same bit flipped, so they agree with each other and
  // disagree with the data. What is tested is then the check of the unpacked bytes, not a
  // comparison of two headers.
  bad_crc[bad_crc.rfind(std::string("PK\x01\x02", 4)) + 16] ^= 0x01;
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  const Case cases[] = {
      {"no CSV member", zip({{"readme.txt", readme}}), "bad_zip: "},
      {"empty body", "", "bad_zip: "},
      {"not an archive", ecb_file("eurofxref-daily.xml"), "bad_zip: "},
      {"checksum mismatch", bad_crc, "bad_zip: "},
      {"member over 8 MiB", zip({{"eurofxref-hist.csv", big}}), "too_large"},
  };
  for (const Case& c : cases) {
    const std::string message = offline_message([&] { fx::parse_ecb_zip(c.data); });
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
  }
  // A long run of zeros packs to under 100,000 bytes, which shows that the too_large above comes
  // from the unpacked size and not from the size of the archive.
  EXPECT_LT(zip({{"eurofxref-hist.csv", big}}).size(), 100'000u);
}

}  // namespace
}  // namespace qv::services
