// The Unicode-aware readings of UTF-8 text that identifier and code checks rely on: white space,
// trimming and upper-casing as Python's str methods define them (ICU beneath).
// Bytes that are not valid UTF-8 are kept as they are and never count as white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::utils {

// str.isspace() of one code point: bidirectional class WS, B or S, or category Zs.
bool is_space(char32_t c);

// str.isalpha() and str.isalnum() of one code point: a letter; a letter or a decimal digit.
bool is_alpha(char32_t c);
bool is_alnum(char32_t c);

// str.isprintable() of one code point: false for the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs, the space U+0020 excepted.
bool is_printable(char32_t c);

// repr() of a text: single quotes, or double quotes when it holds a single quote and no double
// quote; backslash and the enclosing quote escaped, \t \n \r, other non-printing code points
// as \xhh, \uhhhh or \Uhhhhhhhh.
std::string repr(std::string_view text);

// str.strip() / str.lstrip() / str.rstrip(): surrounding white space removed.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);

// str.upper(): full Unicode case mapping, locale-independent ("ß" gives "SS").
std::string upper(std::string_view text);

// str.lower(): full Unicode case mapping, locale-independent ("Σ" at a word's end gives "ς").
std::string lower(std::string_view text);

// str.casefold(): full Unicode case folding, for comparing texts without letter case ("Straße"
// and "STRASSE" both give "strasse").
std::string casefold(std::string_view text);

// The compatibility decomposition (NFKD) without the code points of a non-zero canonical
// combining class: "Dirección" gives "Direccion", "º" gives "o".
std::string decompose_without_marks(std::string_view text);

// Windows-1252: the character a byte stands for (0 for the five bytes the code page leaves
// undefined), and the text in that code page, `replacement` standing for every code point it
// cannot hold (and for ill-formed bytes).
char32_t cp1252_char(unsigned char byte);
std::string encode_cp1252(std::string_view text, char replacement = '?');
// Windows-1252 bytes as UTF-8 text; an undefined byte gives U+FFFD.
std::string decode_cp1252(std::string_view bytes);

// Every white-space code point removed, wherever it stands.
std::string remove_spaces(std::string_view text);

// len(text) in code points, and the first `count` code points.
std::size_t char_count(std::string_view text);
std::string first_chars(std::string_view text, std::size_t count);

// What an error answer quotes of a text from outside: its first `count` code points, then "…"
// when more followed, so no answer echoes a long input whole.
std::string quoted_prefix(std::string_view text, std::size_t count = 40);

}  // namespace qv::utils
