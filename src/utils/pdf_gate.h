// A second reading of a PDF in front of PoDoFo, by qpdf opened strictly (no recovery): a file
// qpdf would have to repair or cannot read, whose object streams repeat a number, disagree with
// the cross-reference or place an object where a reader that cuts each at the next offset reads
// another, or whose objects PoDoFo reads otherwise, is refused, so that what the program judges
// is what every reader shows. qpdf parses hostile bytes too: this runs only in
// the reader program (utils/pdf_reader.h).
#pragma once

#include <podofo/podofo.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::utils::pdf {

class StrictReading {
 public:
  // Reads every object the cross-reference of `bytes` lists. Throws pdf_reader::Failure
  // "pdf_unreadable" naming what qpdf found wrong, or "pdf_encrypted" when the file opens only
  // with a password; "the PDF is too deeply nested" past MAX_NESTING.
  // `whole`, when given, is the reading of a file that `bytes` begin (an earlier revision's):
  // a dictionary or an array that both list at one offset is not parsed again where every object
  // its dictionaries name lies where it lies in `whole` too, since the same bytes read the same.
  explicit StrictReading(std::string_view bytes, const StrictReading* whole = nullptr);

  // Where the object numbered `number` starts, for an entry of the cross-reference that gives
  // an offset; none for an object in an object stream or one no entry lists.
  std::optional<long long> offset_of(int number) const;

  // Whether an entry of the cross-reference lists an object at `offset`.
  bool lists_offset(long long offset) const;

  // The first object ("number generation") whose last definition in `bytes` (those this reading
  // was made of) past `from` no entry of the cross-reference lists at its place; none when each
  // is listed. Definitions are found as readers that rebuild a damaged cross-reference find
  // them, by a scan of the bytes for a number, a generation and "obj"; a cross-reference stream
  // that a "startxref" or an /XRefStm points at need not list itself.
  std::optional<std::string> unlisted_definition(std::string_view bytes, std::size_t from) const;

  // The first object stream that a cross-reference entry names, whose own object starts at or
  // past `from`, and whose table is laid out otherwise than every reader reads alike: its first
  // object exactly at /First (offset 0), 1 to 1,000,000 objects, each numbered above 0 and below
  // the cross-reference's /Size. What is uneven about it; none when no such stream is.
  std::optional<std::string> uneven_object_stream(std::size_t from) const;

  // Throws pdf_reader::Failure "pdf_unreadable" when what PoDoFo loaded from the same bytes is
  // not this: a trailer naming another /Root, another set of numbers, or an object of another
  // shape. An object that nothing names (no object read and no trailer), numbered at or past the
  // /Size of the trailer PoDoFo reads, is no disagreement: PoDoFo takes an earlier revision's
  // trailer when it lies in the last 512 bytes, before an update's cross-reference stream, and
  // lists no object past its /Size, while no reader shows an object nothing names.
  void check_same_objects(PoDoFo::PdfMemDocument& document) const;

 private:
  struct Entry {
    int generation = 0;
    std::optional<long long> offset;  // for an object of its own
    std::string shape;
    // What PoDoFo reads and then sets aside: object and cross-reference streams, the encryption
    // dictionary.
    bool optional = false;
    // For a dictionary or an array of its own in a file that is not encrypted: the objects
    // (number, generation) named by its dictionaries, whose being null or not its shape shows.
    std::optional<std::vector<std::pair<int, int>>> named;
  };
  // Where each object (number, generation) the cross-reference lists lies: its offset, or none
  // for one in an object stream.
  using Places = std::map<std::pair<int, int>, std::optional<long long>>;
  // Whether `object` lies at one offset of its own in both, or is listed in neither.
  static bool listed_alike(const Places& one, const Places& other, std::pair<int, int> object);

  std::map<int, Entry> entries_;
  // The numbers of the objects that an object read here or the trailer names.
  std::set<int> named_numbers_;
  // The trailer's /Root ("number generation"), empty when it names none.
  std::string root_;
  Places places_;
  // The object streams uneven_object_stream may name, by number, with what is uneven in each.
  std::map<int, std::string> uneven_streams_;
  bool encrypted_ = false;
};

}  // namespace qv::utils::pdf
