// How long the JSON readers take over one object of 25,000 to 400,000 members, beside the same
// bytes as one string member. Linear growth keeps the time per member of the largest object
// within twice that of the smallest.
#include <stdlib.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_timing.h"
#include "utils/json_text.h"

namespace {

// {"items": [{"p": {...n members...}}]}: the object in the member the hub's push spares.
std::string object_of(int members) {
  std::string text = R"({"items": [{"p": {)";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ", ";
    text += "\"m" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return text + "}}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  double first_per_member = 0;
  for (const int members : {25000, 50000, 100000, 200000, 400000}) {
    const std::string text = object_of(members);
    const std::string as_string = R"({"s": ")" + std::string(text.size(), 'x') + "\"}";
    const double read = qv::bench::best_of(runs, [&] { qv::utils::parse_json(text); });
    std::vector<std::string_view> spared;
    const double kept_member = qv::bench::best_of(runs, [&] {
      qv::utils::parse_json_sparing(text, {}, {"items", "p"}, spared);
    });
    const double whole_sparing = qv::bench::best_of(runs, [&] {
      // The same object as a member no one spares, so the spared reader builds it.
      qv::utils::parse_json_sparing(text, {}, {"items", "q"}, spared);
    });
    const double trusted = qv::bench::best_of(runs, [&] { qv::utils::parse_trusted_json(text); });
    const double string = qv::bench::best_of(runs, [&] { qv::utils::parse_json(as_string); });
    fmt::print(
        "{:>7} members ({:>8} bytes): parse_json {:8.3f} s, spared {:8.3f} s, sparing built "
        "{:8.3f} s, trusted {:8.3f} s, one string {:8.3f} s",
        members, text.size(), read, kept_member, whole_sparing, trusted, string);
    const double per_member = read / members;
    if (first_per_member == 0) first_per_member = per_member;
    fmt::print("; parse_json per member x{:.2f} of the smallest\n", per_member / first_per_member);
  }
  return 0;
}
