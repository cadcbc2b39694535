// How deep the values of a PDF nest, measured on its bytes before PoDoFo parses them: PoDoFo
// reads nested dictionaries and arrays by recursion and copies each level's contents, so a file
// of a few thousand levels ends it on a stack overflow and one of a few hundred holds it for
// seconds.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::utils::pdf {

// The deepest nesting of dictionaries and arrays a PDF may hold; sound files nest a handful.
inline constexpr int MAX_NESTING = 64;
// The most an object stream is inflated to for the measure.
inline constexpr std::size_t MAX_OBJECT_STREAM_BYTES = 64u << 20;

// Throws pdf_reader::Failure "pdf_unreadable" saying the PDF is too deeply nested when a value
// the library may read nests deeper than MAX_NESTING. The values measured are those the library
// can start to read: after every "obj" and "trailer" in the bytes (whatever a reading from the
// start takes them for: a cross-reference offset may point into a string, a comment or a
// stream), and in each object stream it may read: in a file with a cross-reference stream, every
// stream with an /N, whatever its /Type (and elsewhere each that calls itself one), decoded by the
// library's own filters into at most MAX_OBJECT_STREAM_BYTES, the numbers of its table read as
// the library reads them (utils/pdf_tokens.h). Such a stream that cannot be decoded and measured
// here (a filter named by reference or unknown, damaged data, encryption), a stream's dictionary
// or a trailer that the library's tokenizer cannot read to its end, and a file whose values
// overlap so much that measuring them would take far longer than reading it once are refused
// the same way.
void check_nesting(std::string_view bytes);

// Throws the failure check_nesting throws for a file nested too deeply.
[[noreturn]] void refuse_too_deep();

}  // namespace qv::utils::pdf
