#include "services/signing/signature_service_changes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/pdf_objects.h"

namespace qv::services::signature_pdf {
namespace {

using namespace PoDoFo;

// Thrown where a revision cannot be walked in full (values nested too deep, a field tree too
// deep): what cannot be seen is another change.
struct Unjudged {};

// Deeper values are not searched for references, nor deeper field trees walked.
constexpr int MAX_VALUE_DEPTH = 64;
constexpr std::size_t MAX_FIELD_DEPTH = 32;

std::string text_of(const PdfObject* object) {
  if (object == nullptr) return "";
  std::string text;
  object->ToString(text);
  if (object->HasStream()) {
    char* data = nullptr;
    pdf_long length = 0;
    const_cast<PdfObject*>(object)->GetStream()->GetCopy(&data, &length);
    text.append(data, static_cast<std::size_t>(length));
    podofo_free(data);
  }
  return text;
}

std::string name_of(const PdfObject* dictionary, const char* key) {
  if (dictionary == nullptr || !dictionary->IsDictionary()) return "";
  const PdfObject* value = dictionary->GetDictionary().GetKey(PdfName(key));
  return value != nullptr && value->IsName() ? value->GetName().GetName() : "";
}

const PdfObject* key_of(const PdfObject* dictionary, const std::string& key) {
  if (dictionary == nullptr || !dictionary->IsDictionary()) return nullptr;
  return dictionary->GetDictionary().GetKey(PdfName(key));
}

// The keys whose values differ between two dictionaries (a missing dictionary has none).
std::set<std::string> changed_keys(const PdfObject* before, const PdfObject* after) {
  std::set<std::string> keys;
  for (const PdfObject* side : {before, after}) {
    if (side == nullptr || !side->IsDictionary()) continue;
    for (const auto& [key, value] : side->GetDictionary().GetKeys()) {
      if (text_of(key_of(before, key.GetName())) != text_of(key_of(after, key.GetName()))) {
        keys.insert(key.GetName());
      }
    }
  }
  return keys;
}

// Adds the references a value holds, in the dictionaries and arrays nested in it.
void collect_references(const PdfObject& value, int depth, std::vector<PdfReference>& found) {
  if (depth > MAX_VALUE_DEPTH) throw Unjudged{};
  if (value.IsReference()) {
    found.push_back(value.GetReference());
  } else if (value.IsArray()) {
    for (const PdfObject& item : value.GetArray()) collect_references(item, depth + 1, found);
  } else if (value.IsDictionary()) {
    for (const auto& [key, item] : value.GetDictionary().GetKeys()) {
      collect_references(*item, depth + 1, found);
    }
  }
}

// Who reaches an object that is no part of the document's structure: a value of the catalog, the
// form, the page tree or a field other than those the rules name (`other`), an annotation other
// than a widget, a widget's appearance, a field's value, or the security store.
enum class Reach { other, annotation, widget_look, field_value, dss };
// And the field or widget whose value it is, where the level depends on it.
using Reacher = std::pair<Reach, PdfReference>;

// One revision's structure: which object is what in it, and who reaches the rest.
class Revision {
 public:
  explicit Revision(PdfMemDocument& document) : file_(document), document_(document) {
    PdfObject* catalog = document.GetCatalog();
    if (catalog == nullptr || !catalog->IsDictionary()) return;
    catalog_ = catalog;
    structural_.insert(catalog->Reference());
    acroform_ = entry(catalog, "AcroForm");
    if (acroform_ != nullptr && key_of(catalog, "AcroForm")->IsReference()) {
      structural_.insert(acroform_->Reference());
    }
    walk_pages(key_of(catalog, "Pages"));
    walk_fields();
    for (const auto& [key, value] : catalog->GetDictionary().GetKeys()) {
      const std::string name = key.GetName();
      if (name == "Pages" || name == "AcroForm") continue;
      reach(*value, {name == "DSS" ? Reach::dss : Reach::other, PdfReference()});
    }
    if (acroform_ != nullptr) {
      reach_values(acroform_, {"Fields"}, {Reach::other, PdfReference()});
    }
    for (const PdfReference& node : page_nodes_) {
      reach_values(object(node), {"Kids", "Parent"}, {Reach::other, PdfReference()});
    }
    for (const PdfReference& page : pages_) {
      reach_values(object(page), {"Annots", "Parent"}, {Reach::other, PdfReference()});
    }
    for (const PdfReference& annotation : annotations_) {
      reach_values(object(annotation), {"P", "Parent"}, {Reach::annotation, PdfReference()});
    }
    // A widget no field holds has no value its appearance could follow.
    for (const PdfReference& widget : widgets_) {
      if (!chains_.contains(widget)) reach_values(object(widget), {"P"}, {Reach::other, {}});
    }
    for (const auto& [field, chain] : chains_) {
      const PdfObject* node = object(field);
      for (const auto& [key, value] : node->GetDictionary().GetKeys()) {
        const std::string name = key.GetName();
        if (name == "Kids" || name == "Parent" || name == "P") continue;
        const bool widget = widgets_.contains(field);
        const Reach kind = name == "V"              ? Reach::field_value
                           : name == "AP" && widget ? Reach::widget_look
                                                    : Reach::other;
        reach(*value, {kind, kind == Reach::other ? PdfReference() : field});
      }
    }
  }

  PdfDocument& document() { return document_; }
  const PdfObject* trailer() const { return file_.GetTrailer(); }
  const PdfObject* catalog() const { return catalog_; }
  const PdfObject* acroform() const { return acroform_; }
  PdfObject* object(const PdfReference& reference) const {
    return document_.GetObjects()->GetObject(reference);
  }
  bool holds(const PdfReference& reference) const { return object(reference) != nullptr; }

  bool is_structural(const PdfReference& reference) const {
    return structural_.contains(reference);
  }
  bool is_page_node(const PdfReference& r) const { return page_nodes_.contains(r); }
  bool is_page(const PdfReference& r) const { return pages_.contains(r); }
  bool is_annotation(const PdfReference& r) const { return annotations_.contains(r); }
  bool is_widget(const PdfReference& r) const { return widgets_.contains(r); }
  bool is_field(const PdfReference& r) const { return chains_.contains(r); }
  const std::set<PdfReference>& pages() const { return pages_; }
  const std::set<PdfReference>& widgets() const { return widgets_; }
  const std::map<PdfReference, std::vector<PdfReference>>& chains() const { return chains_; }

  // The field nodes from a field or widget up to its root field, itself first; empty for a
  // widget no field holds.
  std::vector<PdfReference> chain(const PdfReference& node) const {
    const auto found = chains_.find(node);
    return found == chains_.end() ? std::vector<PdfReference>{} : found->second;
  }

  // The arrays held as objects of their own, with the object they belong to and its key.
  const std::map<PdfReference, std::pair<PdfReference, std::string>>& arrays() const {
    return arrays_;
  }

  const std::set<Reacher>* reachers(const PdfReference& reference) const {
    const auto found = reached_.find(reference);
    return found == reached_.end() ? nullptr : &found->second;
  }

  // The entries of a structural list (a page's /Annots, the form's /Fields), in their order.
  std::vector<const PdfObject*> list(const PdfObject* owner, const char* key) {
    std::vector<const PdfObject*> items;
    const PdfObject* array = entry(owner, key);
    if (array == nullptr || !array->IsArray()) return items;
    for (const PdfObject& item : array->GetArray()) items.push_back(&item);
    return items;
  }

  PdfObject* entry(const PdfObject* dictionary, const char* key) {
    return utils::pdf::entry(document_, const_cast<PdfObject*>(dictionary), key);
  }

 private:
  void note_array(const PdfObject* owner, const char* key) {
    const PdfObject* value = key_of(owner, key);
    if (value != nullptr && value->IsReference()) {
      arrays_.emplace(value->GetReference(), std::pair{owner->Reference(), std::string(key)});
      structural_.insert(value->GetReference());
    }
  }

  // The page tree from its root: nodes with /Kids, and pages, with the annotations they list.
  void walk_pages(const PdfObject* root) {
    std::vector<const PdfObject*> pending{root};
    std::set<PdfReference> seen;
    while (!pending.empty()) {
      const PdfObject* value = pending.back();
      pending.pop_back();
      if (value == nullptr || !value->IsReference() || !seen.insert(value->GetReference()).second) {
        continue;
      }
      const PdfObject* node = object(value->GetReference());
      if (node == nullptr || !node->IsDictionary()) continue;
      structural_.insert(node->Reference());
      if (node->GetDictionary().HasKey(PdfName("Kids"))) {
        page_nodes_.insert(node->Reference());
        note_array(node, "Kids");
        const PdfObject* kids = entry(node, "Kids");
        if (kids == nullptr || !kids->IsArray()) continue;
        for (const PdfObject& kid : kids->GetArray()) pending.push_back(&kid);
        continue;
      }
      pages_.insert(node->Reference());
      note_array(node, "Annots");
      const PdfObject* annotations = entry(node, "Annots");
      if (annotations == nullptr || !annotations->IsArray()) continue;
      for (const PdfObject& item : annotations->GetArray()) {
        const PdfObject* annotation = utils::pdf::resolve(document_, const_cast<PdfObject*>(&item));
        if (annotation == nullptr || !annotation->IsDictionary()) continue;
        if (!item.IsReference()) {
          // An annotation written into the list itself is judged with the list.
          reach(item, {Reach::annotation, PdfReference()});
          continue;
        }
        structural_.insert(annotation->Reference());
        if (name_of(annotation, "Subtype") == "Widget") {
          widgets_.insert(annotation->Reference());
        } else {
          annotations_.insert(annotation->Reference());
        }
      }
    }
  }

  // The field tree from the form's /Fields: each node with the chain up to its root.
  void walk_fields() {
    if (acroform_ == nullptr) return;
    note_array(acroform_, "Fields");
    const PdfObject* fields = entry(acroform_, "Fields");
    if (fields == nullptr || !fields->IsArray()) return;
    std::vector<std::pair<const PdfObject*, std::vector<PdfReference>>> pending;
    for (const PdfObject& field : fields->GetArray()) pending.push_back({&field, {}});
    while (!pending.empty()) {
      auto [value, parents] = std::move(pending.back());
      pending.pop_back();
      if (value == nullptr || !value->IsReference()) continue;
      const PdfObject* node = object(value->GetReference());
      if (node == nullptr || !node->IsDictionary() || chains_.contains(node->Reference())) {
        continue;
      }
      if (parents.size() >= MAX_FIELD_DEPTH) throw Unjudged{};
      parents.insert(parents.begin(), node->Reference());
      chains_.emplace(node->Reference(), parents);
      structural_.insert(node->Reference());
      if (name_of(node, "Subtype") == "Widget") widgets_.insert(node->Reference());
      note_array(node, "Kids");
      const PdfObject* kids = entry(node, "Kids");
      if (kids == nullptr || !kids->IsArray()) continue;
      for (const PdfObject& kid : kids->GetArray()) pending.push_back({&kid, parents});
    }
  }

  void reach_values(const PdfObject* dictionary, const std::set<std::string>& structural_keys,
                    const Reacher& by) {
    if (dictionary == nullptr || !dictionary->IsDictionary()) return;
    for (const auto& [key, value] : dictionary->GetDictionary().GetKeys()) {
      if (!structural_keys.contains(key.GetName())) reach(*value, by);
    }
  }

  // Marks every object the value leads to as reached by `by`, up to the structure's own objects,
  // which are judged as what they are.
  void reach(const PdfObject& value, const Reacher& by) {
    std::vector<PdfReference> pending;
    collect_references(value, 0, pending);
    while (!pending.empty()) {
      const PdfReference reference = pending.back();
      pending.pop_back();
      if (!reached_[reference].insert(by).second || structural_.contains(reference)) continue;
      if (const PdfObject* next = object(reference)) collect_references(*next, 0, pending);
    }
  }

  PdfMemDocument& file_;
  PdfDocument& document_;
  const PdfObject* catalog_ = nullptr;
  const PdfObject* acroform_ = nullptr;
  std::set<PdfReference> structural_;
  std::set<PdfReference> page_nodes_;
  std::set<PdfReference> pages_;
  std::set<PdfReference> annotations_;
  std::set<PdfReference> widgets_;
  std::map<PdfReference, std::vector<PdfReference>> chains_;
  std::map<PdfReference, std::pair<PdfReference, std::string>> arrays_;
  std::map<PdfReference, std::set<Reacher>> reached_;
};

bool holds_value(const PdfObject* value) { return value != nullptr && !value->IsNull(); }

// The judgement of everything the later revisions added, changed or removed.
class Judge {
 public:
  Judge(Revision& before, Revision& after, const std::set<PdfReference>& signed_fields)
      : before_(before), after_(after), signed_fields_(signed_fields) {}

  Level level() {
    raise(catalog());
    raise(form());
    std::set<PdfReference> pages = after_.pages();
    pages.insert(before_.pages().begin(), before_.pages().end());
    for (const PdfReference& page : pages) raise(page_change(page));
    for (const PdfObject* object : *after_.document().GetObjects()) {
      const PdfReference& reference = object->Reference();
      const PdfObject* old = before_.object(reference);
      if (old != nullptr && text_of(old) == text_of(object)) continue;
      raise(object_change(reference));
    }
    for (const PdfObject* object : *before_.document().GetObjects()) {
      if (!after_.holds(object->Reference())) {
        raise(object_change(object->Reference()));
      }
    }
    return level_;
  }

  // The field nodes whose values the later revisions changed.
  const std::set<PdfReference>& filled() const { return filled_; }

 private:
  void raise(Level level) { level_ = std::max(level_, level); }

  // Whether the field of a widget or field node is a signature field.
  bool is_signature(const Revision& revision, const PdfReference& node) const {
    for (const PdfReference& field : revision.chain(node)) {
      const std::string type = name_of(revision.object(field), "FT");
      if (!type.empty()) return type == "Sig";
    }
    return false;
  }

  const PdfObject* value_of(Revision& revision, const PdfReference& node) const {
    return holds_value(key_of(revision.object(node), "V"))
               ? revision.entry(revision.object(node), "V")
               : nullptr;
  }

  // Whether a signature field of the later revision holds a signature (a dictionary with the
  // signature's bytes and the range they sign, which signs the revision that added it) that it
  // did not hold when signed.
  bool newly_signed(const PdfReference& node) const {
    if (!is_signature(after_, node)) return false;
    for (const PdfReference& field : after_.chain(node)) {
      const PdfObject* now = value_of(after_, field);
      if (now == nullptr || !now->IsDictionary() || key_of(now, "Contents") == nullptr ||
          key_of(now, "ByteRange") == nullptr || !signed_fields_.contains(field)) {
        continue;
      }
      if (!before_.holds(field) || value_of(before_, field) == nullptr) return true;
    }
    return false;
  }

  // Whether a field node's value, or that of a field above it, differs from the signed one.
  bool value_changed(const PdfReference& node) const {
    for (const PdfReference& field : after_.chain(node)) {
      if (text_of(value_of(after_, field)) != text_of(value_of(before_, field))) return true;
    }
    return false;
  }

  // A new signature is form filling; a new document time stamp is a security update.
  Level signing_level(const PdfReference& node) const {
    for (const PdfReference& field : after_.chain(node)) {
      const PdfObject* value = value_of(after_, field);
      if (value != nullptr && name_of(value, "Type") == "DocTimeStamp") return Level::lta_updates;
    }
    return Level::form_filling;
  }

  // A signature field added and signed by the later revisions; an empty one is no signature.
  bool is_new_signature_field(const PdfReference& node) const {
    return after_.is_field(node) && !before_.is_field(node) && !before_.holds(node) &&
           newly_signed(node);
  }

  Level catalog() {
    Level level = Level::none;
    for (const std::string& key : changed_keys(before_.catalog(), after_.catalog())) {
      if (key == "AcroForm") continue;  // judged as the form
      level = std::max(level, key == "DSS" ? Level::lta_updates : Level::other);
    }
    return level;
  }

  // The form's own entries: its list of fields may gain new signature fields, and its signature
  // flags change with them; any other entry (the appearance flag, which has a viewer paint the
  // values anew over the signed appearances) is no field's value.
  Level form() {
    Level level = Level::none;
    for (const std::string& key : changed_keys(before_.acroform(), after_.acroform())) {
      if (key == "Fields") continue;
      level = std::max(level, key == "SigFlags" ? Level::form_filling : Level::other);
    }
    return std::max(level, list_change(before_.list(before_.acroform(), "Fields"),
                                       after_.list(after_.acroform(), "Fields")));
  }

  // A structural list may only grow at its end, by new objects that may be added to it.
  Level list_change(const std::vector<const PdfObject*>& before,
                    const std::vector<const PdfObject*>& after) {
    const auto same = [](const PdfObject* a, const PdfObject* b) {
      return text_of(a) == text_of(b);
    };
    if (before.size() == after.size() &&
        std::equal(before.begin(), before.end(), after.begin(), same)) {
      return Level::none;
    }
    if (after.size() < before.size() ||
        !std::equal(before.begin(), before.end(), after.begin(), same)) {
      return Level::other;  // something removed or reordered
    }
    Level level = Level::none;
    for (std::size_t i = before.size(); i < after.size(); ++i) {
      level = std::max(level, added_item(*after[i]));
    }
    return level;
  }

  // An entry added to a page's annotations or to the form's fields: a new annotation other than a
  // widget, or a new signature field or its widget.
  Level added_item(const PdfObject& item) {
    if (!item.IsReference()) {
      // An annotation written into the list itself.
      return item.IsDictionary() && name_of(&item, "Subtype") != "Widget" ? Level::annotations
                                                                          : Level::other;
    }
    const PdfReference& reference = item.GetReference();
    if (before_.holds(reference)) return Level::other;
    if (after_.is_annotation(reference)) return Level::annotations;
    if (is_new_signature_field(reference)) return signing_level(reference);
    return Level::other;
  }

  Level page_change(const PdfReference& page) {
    if (!after_.is_page(page) || !before_.is_page(page)) return Level::other;
    Level level = list_change(before_.list(before_.object(page), "Annots"),
                              after_.list(after_.object(page), "Annots"));
    for (const std::string& key : changed_keys(before_.object(page), after_.object(page))) {
      if (key != "Annots") level = Level::other;
    }
    return level;
  }

  // A field or widget node of either revision that is not as it was when signed.
  Level field_change(const PdfReference& node) {
    const bool widget = after_.is_widget(node) || before_.is_widget(node);
    if (!before_.holds(node)) {
      return is_new_signature_field(node) ? signing_level(node) : Level::other;
    }
    if (!after_.is_field(node) || !before_.is_field(node) ||
        after_.is_widget(node) != before_.is_widget(node)) {
      return Level::other;
    }
    Level level = Level::none;
    for (const std::string& key : changed_keys(before_.object(node), after_.object(node))) {
      if (key == "V" && is_signature(after_, node)) {
        level = std::max(level, newly_signed(node) ? signing_level(node) : Level::other);
      } else if (key == "V") {
        filled_.insert(node);
        level = std::max(level, Level::form_filling);
      } else if ((key == "AP" || key == "AS") && widget) {
        level = std::max(level, appearance_level(node));
      } else {
        return Level::other;
      }
    }
    return level;
  }

  // A widget's appearance may change only with its field's value.
  Level appearance_level(const PdfReference& widget) const {
    if (!after_.is_widget(widget) || after_.chain(widget).empty()) return Level::other;
    if (newly_signed(widget)) return signing_level(widget);
    if (is_new_signature_field(widget)) return signing_level(widget);
    return value_changed(widget) && !is_signature(after_, widget) ? Level::form_filling
                                                                  : Level::other;
  }

  // What an object added, changed or removed is, by what it is in the document.
  Level object_change(const PdfReference& reference) {
    for (Revision* revision : {&after_, &before_}) {
      const auto array = revision->arrays().find(reference);
      if (array == revision->arrays().end()) continue;
      const auto& [owner, key] = array->second;
      if (key == "Kids") return Level::other;
      if (key == "Fields") return form();
      return page_change(owner);
    }
    if (after_.is_page_node(reference) || before_.is_page_node(reference)) return Level::other;
    if (reference == after_.catalog()->Reference() ||
        (before_.catalog() != nullptr && reference == before_.catalog()->Reference())) {
      return catalog();
    }
    if ((after_.acroform() != nullptr && reference == after_.acroform()->Reference()) ||
        (before_.acroform() != nullptr && reference == before_.acroform()->Reference())) {
      return form();
    }
    if (after_.is_page(reference) || before_.is_page(reference)) return page_change(reference);
    if (after_.is_field(reference) || before_.is_field(reference) || after_.is_widget(reference) ||
        before_.is_widget(reference)) {
      return field_change(reference);
    }
    if (after_.is_annotation(reference) || before_.is_annotation(reference)) {
      // Added or changed annotations other than widgets; a removed one is another change.
      return after_.is_annotation(reference) ? Level::annotations : Level::other;
    }
    // What reaches it: in the later revision, or in the signed one for what was removed.
    const Revision& where = after_.holds(reference) ? after_ : before_;
    const std::set<Reacher>* reachers = where.reachers(reference);
    if (reachers == nullptr) return Level::none;  // reached by nothing: no part of the document
    Level level = Level::none;
    for (const auto& [reach, owner] : *reachers) {
      level = std::max(level, reached_change(reach, owner, reference));
    }
    return level;
  }

  Level reached_change(Reach reach, const PdfReference& owner, const PdfReference& reference) {
    switch (reach) {
      case Reach::dss:
        return Level::lta_updates;
      case Reach::annotation:
        return Level::annotations;
      case Reach::widget_look:
        return appearance_level(owner);
      case Reach::field_value:
        if (!is_signature(after_, owner)) {
          filled_.insert(owner);
          return Level::form_filling;
        }
        // A signature's dictionary is never rewritten; a new one comes with a new signature.
        return !before_.holds(reference) && newly_signed(owner) ? signing_level(owner)
                                                                : Level::other;
      case Reach::other:
        return Level::other;
    }
    return Level::other;
  }

  Revision& before_;
  Revision& after_;
  const std::set<PdfReference>& signed_fields_;
  std::set<PdfReference> filled_;
  Level level_ = Level::none;
};

// What the signed revision's signatures permit later revisions: a certification's DocMDP
// permission (1: no change, 2: form filling and signing, 3: annotations too), and the fields a
// signature's lock or a read-only flag keeps as they are.
class Permissions {
 public:
  explicit Permissions(Revision& revision) : revision_(revision) {
    for (const auto& [field, chain] : revision.chains()) {
      const PdfObject* node = revision.object(field);
      if (name_of(node, "FT") != "Sig" || !holds_value(key_of(node, "V"))) continue;
      const PdfObject* value = revision.entry(node, "V");
      if (const PdfObject* lock = revision.entry(node, "Lock")) locks_.push_back(lock);
      const PdfObject* references = revision.entry(value, "Reference");
      if (references == nullptr || !references->IsArray()) continue;
      for (const PdfObject& item : references->GetArray()) {
        const PdfObject* transform =
            utils::pdf::resolve(revision.document(), const_cast<PdfObject*>(&item));
        const std::string method = name_of(transform, "TransformMethod");
        const PdfObject* params = revision.entry(transform, "TransformParams");
        if (method == "FieldMDP" && params != nullptr) {
          locks_.push_back(params);
        } else if (method == "DocMDP") {
          const PdfObject* permission = revision.entry(params, "P");
          const long long p = permission != nullptr && permission->IsNumber()
                                  ? permission->GetNumber()
                                  : 2;  // the permission when none is written
          certification_ = std::min(certification_, std::clamp<long long>(p, 1, 3));
        }
      }
    }
  }

  // What forbids changes of `level` that filled the field nodes `filled`; empty when permitted.
  std::string forbidden(Level level, const std::set<PdfReference>& filled) const {
    if (certification_ == 1 && level > Level::lta_updates) {
      return "the certification permits no changes";
    }
    if (certification_ == 2 && level > Level::form_filling) {
      return "the certification permits only form filling and signing";
    }
    for (const PdfReference& node : filled) {
      const std::vector<PdfReference> chain = revision_.chain(node);
      if (chain.empty()) continue;
      if (read_only(chain)) return "the field " + full_name(chain) + " is read-only";
      if (locked(full_name(chain))) return "the field " + full_name(chain) + " is locked";
    }
    return "";
  }

 private:
  bool read_only(const std::vector<PdfReference>& chain) const {
    for (const PdfReference& field : chain) {
      const PdfObject* flags = key_of(revision_.object(field), "Ff");
      if (flags != nullptr && flags->IsNumber()) return (flags->GetNumber() & 1) != 0;
    }
    return false;
  }

  bool locked(const std::string& name) const {
    for (const PdfObject* lock : locks_) {
      const std::string action = name_of(lock, "Action");
      const PdfObject* fields = revision_.entry(lock, "Fields");
      bool listed = false;
      if (fields != nullptr && fields->IsArray()) {
        for (const PdfObject& item : fields->GetArray()) {
          listed = listed || ((item.IsString() || item.IsHexString()) &&
                              item.GetString().GetStringUtf8() == name);
        }
      }
      if (action == "All" || (action == "Include" && listed) || (action == "Exclude" && !listed)) {
        return true;
      }
    }
    return false;
  }

  // The field's fully qualified name, from its root down.
  std::string full_name(const std::vector<PdfReference>& chain) const {
    std::string name;
    for (auto field = chain.rbegin(); field != chain.rend(); ++field) {
      std::string partial;
      if (!utils::pdf::entry_text(revision_.object(*field), "T", partial)) continue;
      name = name.empty() ? partial : name + "." + partial;
    }
    return name;
  }

  Revision& revision_;
  std::vector<const PdfObject*> locks_;
  long long certification_ = 4;  // none
};

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::none:
      return "none";
    case Level::lta_updates:
      return "lta_updates";
    case Level::form_filling:
      return "form_filling";
    case Level::annotations:
      return "annotations";
    case Level::other:
      return "other";
  }
  return "none";
}

Changes changes_after(PdfMemDocument& signed_revision, PdfMemDocument& current,
                      const std::set<PdfReference>& signed_fields) {
  try {
    Revision before(signed_revision);
    Revision after(current);
    if (before.catalog() == nullptr || after.catalog() == nullptr) return {Level::other, ""};
    Judge judge(before, after, signed_fields);
    const Level level = judge.level();
    return {level, Permissions(before).forbidden(level, judge.filled())};
  } catch (const Unjudged&) {
    return {Level::other, ""};
  }
}

}  // namespace qv::services::signature_pdf
