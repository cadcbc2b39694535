// The words of a refusal for the page and the agent: a code of its own, the message in the
// user's language, the records it names; and, for an act that waits on the agency, the records
// it waits on and the acts that end the wait (wait, or send them now).
#pragma once

#include <string>

#include "utils/json_fwd.h"

namespace qv::config {

// The text of the refusal `code` in `lang` (the Spanish table for a language without one), its
// {name} placeholders filled from the texts of the object `values`; "" for a code without words.
std::string refusal_text(const std::string& code, const std::string& lang, const json& values);

// `answer` with the words of a refusal for good added, every field it has kept: `code`, `text`
// in the user's language, the `records` it names and `wait` false.
json with_refusal_words(json answer, const std::string& code, const std::string& lang,
                        const json& values, const json& records);

// `answer` as it is unless it is a refusal (ok false) without a `code`; such a one gets the words
// of its `reason` (of "failed" when it names none), its placeholders filled from its own fields,
// the `records` it names kept.
json worded_refusal(json answer, const std::string& lang);

// The same for the billing rule's refusal in its map form (billing_rule::to_json). One that waits
// on the agency's answers is awaiting_agency, the rule's own code kept as `rule`: its text says
// what the rule holds, which records it waits on and that the act goes through once they are
// answered; `awaiting` lists them, `wait` is true and `actions` offers to wait and to send them
// now (`send_now`: per record, the bridge method that sends it and its invoice id).
json with_rule_words(json answer, const json& refusal, const std::string& lang,
                     const json& send_now);

}  // namespace qv::config
