// The fixed texts of printed and e-mailed quotes and proformas in seven languages, with the
// lookups that choose among them: the page falls back to English, the nouns and the e-mail
// texts to Spanish. Language codes are compared exactly.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qv::services {

// Label key to text, the 27 keys of every language.
using BudgetLabels = std::map<std::string, std::string, std::less<>>;

// The labels of a page: the language's (English when it has none), with the proforma
// overrides of the language (English ones when it has none) laid over them for a proforma.
BudgetLabels budget_labels(std::string_view language, bool proforma);

// The capitalised noun of a kind ("Presupuesto", "Proforma invoice"): a kind without a row
// reads "budget", a language without a word reads "es".
std::string kind_word(std::string_view kind, std::string_view language = "es");

// The e-mail body template ({customer}, {doc}, {number}; three paragraphs separated by one
// blank line) and the words that fill {doc}.
struct BudgetEmailTexts {
  std::string_view body;
  std::string_view budget_words;
  std::string_view proforma_words;
};
const BudgetEmailTexts& budget_email_texts(std::string_view language);

// The payment sentence ({what}, {amount}) and the words for a deposit and for the whole quote.
struct BudgetPayLine {
  std::string_view sentence;
  std::string_view deposit_words;
  std::string_view whole_words;
};
const BudgetPayLine& budget_pay_line(std::string_view language);

}  // namespace qv::services
