// The data every full-page layout prepares before it assembles its page: interface texts, the
// title, the recipient block, the payment method's name, the per-rate VAT sums and the logo.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <vips/vips.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>

#include "config/settings.h"
#include "models/invoice.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/base64.h"
#include "utils/logging.h"
#include "utils/safe_paths.h"

namespace qv::services::document_layout {
namespace {

namespace fs = std::filesystem;

// A logo file larger than LOGO_MAX_BYTES is not read, nor an image whose pixels would take more
// memory than a logo can need.
constexpr int MAX_LOGO_SIDE = 8000;
// A second limit beside the one on each side: 8000 x 8000 passes the side limit but has 64 million
// pixels and is refused, while 6000 x 6000, with 36 million, is accepted.
constexpr long long MAX_LOGO_PIXELS = 40'000'000;
constexpr int LOGO_JPEG_QUALITY = 95;

// The code is matched against the invoice's payment method, the key looks up the interface text,
// and the fallback is printed when that text is missing.
struct PaymentName {
  std::string_view code;
  std::string_view key;
  std::string_view fallback;
};

// The first entry doubles as the default for unknown codes in payment_label, so the order of the
// rows matters.
constexpr PaymentName PAYMENT_NAMES[] = {
    {"01", "payment_bank_transfer", "Transferencia Bancaria"},
    {"02", "payment_cash", "Efectivo"},
    {"03", "payment_card", "Tarjeta de Crédito"},
    {"04", "payment_direct_debit", "Domiciliado"},
    {"05", "payment_online", "Plataforma Online"},
};

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.document_service"); }

// Only writes the warning. The caller must still return its own empty result, which is how a
// document goes on without a logo.
void skip_logo(const std::string& path, std::string_view why) {
  logger()->warn("Logo {} left out: {}", path, why);
}

// Lets a unique_ptr release stb's buffer with stb's own function, so that every early return in
// prepare_logo frees the pixels.
struct StbFree {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

// The pixels with their transparency laid over white: two channels (grey and alpha) or four
// (colour and alpha) become three.
std::vector<unsigned char> flatten_on_white(const unsigned char* pixels, int width, int height,
                                            int channels) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<unsigned char> out(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* pixel = pixels + i * static_cast<std::size_t>(channels);
    // The alpha value is the last channel in both layouts, at index 1 for grey and 3 for colour. A
    // grey value is then repeated for red, green and blue.
    const unsigned alpha = pixel[channels - 1];
    for (int c = 0; c < 3; ++c) {
      const unsigned value = channels == 2 ? pixel[0] : pixel[c];
      // Weighs the colour by alpha and white by the rest; adding 127 makes the integer division
      // round to the nearest value. For value 101 and alpha 128 the sum is 12928 + 32385 + 127 =
      // 45440, which gives 178 where the exact result is about 177.7. Alpha 0 gives 255 and alpha
      // 255 leaves the value unchanged.
      out[i * 3 + static_cast<std::size_t>(c)] =
          static_cast<unsigned char>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
    }
  }
  return out;
}

// libvips starts once per process; it only ever sees pixels decoded by stb, never file bytes.
// Its operation cache is off: a cached result would outlive the borrowed pixel buffer, and a
// later image at the same address would be answered from it.
bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  // A failed start is not tried again: ready stays false, and every later resize in the process
  // returns empty.
  std::call_once(once, [] {
    ready = VIPS_INIT("quorvanta") == 0;
    if (ready) {
      vips_cache_set_max(0);
    } else {
      logger()->error("libvips failed to start: {}", vips_error_buffer());
    }
  });
  return ready;
}

// A VipsImage is a reference-counted GObject, so it is released by dropping the reference, not by
// delete.
struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};

// The interleaved 8-bit pixels scaled to exactly new_width x new_height with a Lanczos-3
// kernel; empty when libvips refuses.
std::vector<unsigned char> lanczos_resize(const std::vector<unsigned char>& pixels, int width,
                                          int height, int channels, int new_width, int new_height) {
  if (!vips_ready()) return {};
  // libvips borrows this buffer and does not copy it, so pixels must stay alive and unchanged
  // until the result has been written out. That holds here, because the function returns a copy
  // made before the images are released.
  std::unique_ptr<VipsImage, VipsUnref> in(vips_image_new_from_memory(
      pixels.data(), pixels.size(), width, height, channels, VIPS_FORMAT_UCHAR));
  if (!in) return {};
  VipsImage* resized = nullptr;
  // The two scales are given separately because cutting each side to a whole number makes them
  // differ slightly. For 1000 x 333 reduced to 200 x 66 the scales are 0.2 and about 0.198.
  if (vips_resize(in.get(), &resized, static_cast<double>(new_width) / width, "vscale",
                  static_cast<double>(new_height) / height, "kernel", VIPS_KERNEL_LANCZOS3,
                  nullptr) != 0) {
    logger()->error("libvips resize failed: {}", vips_error_buffer());
    vips_error_clear();
    return {};
  }
  std::unique_ptr<VipsImage, VipsUnref> out(resized);
  // The caller computes the buffer layout from the requested size, so a result that is off by even
  // one pixel is refused.
  if (vips_image_get_width(out.get()) != new_width ||
      vips_image_get_height(out.get()) != new_height) {
    return {};
  }
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(out.get(), &size);
  if (memory == nullptr) {
    vips_error_clear();
    return {};
  }
  const auto* bytes = static_cast<const unsigned char*>(memory);
  // The pixels are copied into a vector because the block from libvips has to be given back with
  // g_free.
  std::vector<unsigned char> result(bytes, bytes + size);
  g_free(memory);
  return result;
}

// stb calls this repeatedly with pieces of the JPEG, so each call must add to the string that
// context points to, not replace it.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

}  // namespace

// An unknown language falls back to Spanish, so the translations must always contain "es". The
// result refers to the shared table and is not a copy.
const config::StringTable& interface_texts(std::string_view language) {
  const config::Translations& translations = config::get_translations();
  const config::StringTable* texts = translations.find(language);
  return texts != nullptr ? *texts : translations.at("es");
}

// The fallback covers a missing key only. A key that is present with an empty text returns that
// empty text.
std::string text_or(const config::StringTable& texts, std::string_view key,
                    std::string_view fallback) {
  const std::string* text = texts.find(key);
  return text != nullptr ? *text : std::string(fallback);
}

std::string invoice_type_title(std::string_view type, std::string_view language) {
  const auto* titles = config::find_code(config::INVOICE_TYPES_PDF, language);
  // A language without titles of its own uses the English ones, so the "en" entry has to exist:
  // the next line dereferences the result without a check.
  if (titles == nullptr) titles = config::find_code(config::INVOICE_TYPES_PDF, "en");
  if (const auto* title = config::find_code(titles->types, type)) return std::string(title->label);
  // A type missing from the titles gets a general name, which is "Invoice" for every language
  // except Spanish.
  return language == "es" ? "Factura" : "Invoice";
}

std::string payment_label(const config::StringTable& texts, std::string_view code) {
  const auto* name = std::find_if(std::begin(PAYMENT_NAMES), std::end(PAYMENT_NAMES),
                                  [&](const PaymentName& n) { return n.code == code; });
  // An empty or unknown code is named as a bank transfer, so the layouts always have a payment
  // method to print.
  if (name == std::end(PAYMENT_NAMES)) name = std::begin(PAYMENT_NAMES);
  return text_or(texts, name->key, name->fallback);
}

// A simplified invoice, type "F2", prints the generic final consumer even if recipient data is
// stored. The first field, the tax number, is then empty.
RecipientBlock recipient_block(const models::Invoice& invoice, const config::StringTable& texts) {
  if (invoice.invoice_type == "F2") {
    return {"", text_or(texts, "html_final_consumer", "Consumidor Final"),
            text_or(texts, "html_optional_identification", "(Identificación opcional)")};
  }
  return {invoice.recipient.nif, invoice.recipient.name, invoice.recipient.address};
}

// Adds up base and amount for each distinct rate. The member pointers choose which rate and amount
// are read, so one function serves both VAT and surcharge. The groups keep the order in which the
// rates first appear: rows at 21, 10 and 21 with bases 100, 50 and 20 give 21 with 120, then 10
// with 50.
std::vector<RateSum> sums_by_rate(const models::Invoice& invoice, double models::RateRow::*rate,
                                  utils::Decimal models::RateRow::*amount) {
  std::vector<RateSum> sums;
  // The running totals are kept as decimals and converted after each addition, so the rounding
  // errors of double do not build up over many rows.
  std::vector<std::pair<utils::Decimal, utils::Decimal>> exact;  // beside each sum
  for (const models::RateRow& row : models::invoice_figures(invoice).rows) {
    auto sum = std::find_if(sums.begin(), sums.end(),
                            [&](const RateSum& s) { return s.rate == row.*rate; });
    // Both vectors grow together, which keeps the entry in exact at the same index as its sum. The
    // line after this block depends on that.
    if (sum == sums.end()) {
      sum = sums.insert(sums.end(), {row.*rate, 0.0, 0.0});
      exact.emplace_back();
    }
    auto& [base, value] = exact[static_cast<std::size_t>(sum - sums.begin())];
    base += row.base;
    value += row.*amount;
    sum->base = base.to_double();
    sum->amount = value.to_double();
  }
  return sums;
}

// Keeps the zero rate and the order of first appearance, unlike recargo_groups. A caller that
// wants sorted rates must sort them itself, as the ticket does.
std::vector<VatGroup> vat_groups(const models::Invoice& invoice) {
  std::vector<VatGroup> groups;
  for (const RateSum& sum :
       sums_by_rate(invoice, &models::RateRow::vat_rate, &models::RateRow::vat)) {
    groups.push_back({sum.rate, sum.base, sum.amount});
  }
  return groups;
}

std::optional<std::string> read_logo_file(const std::optional<std::string>& logo_path) {
  if (!logo_path || logo_path->empty()) return std::nullopt;
  std::error_code error;
  // A path that does not exist is passed over without a warning; the later refusals are logged.
  if (!fs::exists(*logo_path, error)) return std::nullopt;
  // The file must resolve to a place inside the logo folder. From here on the resolved path is the
  // one checked and opened, and the given path is used only in the messages.
  const std::optional<fs::path> inside = utils::resolve_inside(*logo_path, logo_folder());
  if (!inside) {
    skip_logo(*logo_path, "it is not in the logo folder");
    return std::nullopt;
  }
  if (!fs::is_regular_file(*inside, error)) {
    skip_logo(*logo_path, "it is not a regular file");
    return std::nullopt;
  }
  const std::uintmax_t size = fs::file_size(*inside, error);
  // file_size reports a failure through error, which is why both conditions lead to the same
  // refusal.
  if (error || size > LOGO_MAX_BYTES) {
    skip_logo(*logo_path, "the file is too large");
    return std::nullopt;
  }
  std::ifstream in(*inside, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A read that ends short of the expected size fails too, so a file that shrinks after being
  // measured is not used in part. An empty file passes here and is refused in prepare_logo, where
  // no image header is found.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    skip_logo(*logo_path, "the file cannot be read");
    return std::nullopt;
  }
  return bytes;
}

// Reads, checks, decodes, flattens, shrinks and re-encodes the logo as a JPEG data URI. Every
// failure returns an empty PreparedLogo, so callers test data_uri. The width and height returned
// are those of the final image.
PreparedLogo prepare_logo(const std::optional<std::string>& logo_path, LogoBox box) {
  const std::optional<std::string> bytes = read_logo_file(logo_path);
  if (!bytes) return {};
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes->data());
  // stb takes the length as an int, so LOGO_MAX_BYTES must stay within that range.
  const int length = static_cast<int>(bytes->size());
  int width = 0, height = 0, channels = 0;
  // Reads only the header, so the size limits below apply before memory for the pixels is
  // allocated.
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
    skip_logo(*logo_path, "it is not a readable image");
    return {};
  }
  if (width > MAX_LOGO_SIDE || height > MAX_LOGO_SIDE ||
      static_cast<long long>(width) * height > MAX_LOGO_PIXELS) {
    skip_logo(*logo_path, "the image is too large");
    return {};
  }
  std::unique_ptr<unsigned char, StbFree> decoded(
      stbi_load_from_memory(data, length, &width, &height, &channels, 0));
  if (!decoded) {
    skip_logo(*logo_path, "it is not a readable image");
    return {};
  }
  std::vector<unsigned char> pixels;
  // JPEG has no transparency, so images with an alpha channel are laid over white first. Grey and
  // plain colour images keep their one or three channels.
  if (channels == 2 || channels == 4) {
    pixels = flatten_on_white(decoded.get(), width, height, channels);
    channels = 3;
  } else {
    pixels.assign(decoded.get(), decoded.get() + static_cast<std::size_t>(width) *
                                                     static_cast<std::size_t>(height) *
                                                     static_cast<std::size_t>(channels));
  }
  // The pixels have been copied, so stb's buffer is freed before the resize needs more memory.
  decoded.reset();

  const double ratio =
      std::min(static_cast<double>(box.width) / width, static_cast<double>(box.height) / height);
  // The smaller ratio makes both sides fit, and a logo is never enlarged. In a 200 x 100 box, 400
  // x 100 has ratio 0.5 and becomes 200 x 50, while 100 x 50 has ratio 2 and keeps its size.
  if (ratio < 1) {
    const int new_width = static_cast<int>(width * ratio);
    const int new_height = static_cast<int>(height * ratio);
    // Cutting to whole pixels can leave nothing: 4000 x 10 in a 200 x 100 box has ratio 0.05, and
    // its height of 0.5 becomes 0.
    if (new_width < 1 || new_height < 1) {
      skip_logo(*logo_path, "the image is too thin to fit");
      return {};
    }
    std::vector<unsigned char> resized =
        lanczos_resize(pixels, width, height, channels, new_width, new_height);
    // lanczos_resize reports failure as an empty vector, which this comparison catches. It also
    // makes sure the JPEG writer will not read past the end of the buffer.
    if (resized.size() != static_cast<std::size_t>(new_width) *
                              static_cast<std::size_t>(new_height) *
                              static_cast<std::size_t>(channels)) {
      skip_logo(*logo_path, "the image cannot be scaled");
      return {};
    }
    pixels = std::move(resized);
    width = new_width;
    height = new_height;
  }
  std::string jpeg;
  if (!stbi_write_jpg_to_func(append_bytes, &jpeg, width, height, channels, pixels.data(),
                              LOGO_JPEG_QUALITY)) {
    skip_logo(*logo_path, "the image cannot be encoded");
    return {};
  }
  return {"data:image/jpeg;base64," + utils::base64_encode(jpeg), width, height};
}

std::string logo_html(const PreparedLogo& logo) {
  if (logo.data_uri.empty()) return "";
  return "<img src=\"" + logo.data_uri + "\" width=\"" + std::to_string(logo.width) +
         "\" height=\"" + std::to_string(logo.height) + "\"/>";
}

// Anything thrown while preparing the logo is logged here and turned into an empty block, so a bad
// logo does not stop the document.
std::string logo_block(const std::optional<std::string>& logo_path, LogoBox box) {
  try {
    const PreparedLogo logo = prepare_logo(logo_path, box);
    if (logo.data_uri.empty()) return "";
    return "<div class=\"logo\">" + logo_html(logo) + "</div>";
  } catch (const std::exception& e) {
    logger()->error("logo embed failed: {}", e.what());
    return "";
  }
}

}  // namespace qv::services::document_layout
