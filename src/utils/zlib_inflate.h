// Inflation of zlib-wrapped Deflate data (PDF FlateDecode streams) into a bounded output.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::utils {

class InflateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The inflated bytes, at most `limit` of them: inflation stops once the output holds `limit`
// bytes, so a caller tells an oversized stream by an output of exactly `limit`. Data that ends
// early still gives what it inflated to; throws InflateError on corrupt data.
std::string inflate_bounded(std::string_view data, std::size_t limit);

}  // namespace qv::utils
