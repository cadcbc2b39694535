/*
 * Turns XML text into the same document with one or more XAdES signatures, and picks the PKCS#12
 * credential to sign with. The three public signing functions each hand a small callback to
 * sign_or_keep, which prepares xmlsec, loads the key, parses the text, runs the callback on the
 * tree and serialises the result. The callbacks choose which element is signed and leave the work
 * to XadesSigner, which builds the whole signature template first and then has xmlsec fill in the
 * digests and the signature value. Failures travel as exceptions up to sign_or_keep, which logs
 * them and returns the original text, so a half-signed tree is never serialised. Shared state is
 * small: the one-time library setup and a per-thread string of xmlsec messages.
 */
#include "services/verifactu/xml_service_signing.h"

#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "services/signing/own_key_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/base64.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/xml_parse.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.xml_service"); }

constexpr const char* NS_DS = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* NS_XADES = "http://uri.etsi.org/01903/v1.3.2#";
constexpr const char* NS_FILTER2 = "http://www.w3.org/2002/06/xmldsig-filter2";
constexpr const char* SIGNED_PROPERTIES_TYPE = "http://uri.etsi.org/01903#SignedProperties";
constexpr const char* ALG_EXC_C14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* ALG_RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* ALG_SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* ALG_ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

constexpr std::string_view SIGNATURE_PREFIX = "Signature";
constexpr std::string_view REFERENCE_PREFIX = "Reference";
constexpr std::string_view KEY_INFO_PREFIX = "KeyInfo";
constexpr int TOKEN_ATTEMPTS = 9000;

// A reason to leave the document unsigned that is not a failure of the signing itself.
class SigningSkipped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// xmlsec reports its errors through a callback; they are collected per thread for the message.
thread_local std::string xmlsec_errors;

// Messages are joined in the order they are raised, so a failure reported by two functions reads
// "inner: text; outer: text". When xmlsec passes no message, its standard text for the reason code
// is used, or an empty string if it has none for that code.
void collect_xmlsec_error(const char* /*file*/, int /*line*/, const char* func,
                          const char* /*object*/, const char* /*subject*/, int reason,
                          const char* msg) {
  if (!xmlsec_errors.empty()) xmlsec_errors += "; ";
  xmlsec_errors += std::string(func ? func : "xmlsec") + ": " +
                   (msg ? msg : xmlSecErrorsGetMsg(static_cast<std::size_t>(reason)) ?: "");
}

// Runs the library setup once per process. The outcome stays in a static string, so after a failed
// setup each later call throws the same SigningSkipped without trying again.
void init_xmlsec() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    utils::load_crypto_providers();
    xmlInitParser();
    xmlSecErrorsSetCallback(collect_xmlsec_error);
    // The steps depend on each other: the core library comes up first, then its version is
    // checked, and only then is the OpenSSL back end started. The first failing step decides the
    // message and the later ones are not run.
    if (xmlSecInit() < 0) {
      failure = "xmlsec initialisation failed";
    } else if (xmlSecCheckVersion() != 1) {
      failure = "loaded xmlsec library version is not compatible";
    } else if (xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0) {
      failure = "xmlsec OpenSSL back end initialisation failed";
    }
    // Base64 text without line breaks: the signature value and digests stay on one line.
    xmlSecBase64SetDefaultLineSize(0);
  });
  if (!failure.empty()) throw SigningSkipped("missing dependency: " + failure);
}

using Material = utils::Pkcs12Contents;

// Throws unless the file yields both a private key and its certificate. A missing half counts as a
// skipped signing, a key of the wrong kind as a failed one; the two differ only in the wording of
// the warning sign_or_keep logs.
std::shared_ptr<const Material> load_material(const std::string& path,
                                              const std::string& password) {
  std::shared_ptr<const Material> contents = utils::load_pkcs12_file(path, password);
  if (!contents->key || !contents->certificate) {
    throw SigningSkipped("PKCS12 missing key or cert");
  }
  // The template names RSA-SHA256 as its signature method and writes an RSAKeyValue, so a key of
  // another kind, such as an EC key, could not match what the document says about it.
  if (EVP_PKEY_get_base_id(contents->key.get()) != EVP_PKEY_RSA) {
    throw std::runtime_error("the signing key is not an RSA key");
  }
  return contents;
}

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

// Gives one RSA parameter as XML signatures write it: base64 over the big-endian bytes with no
// leading zeros. A public exponent of 65537 needs 17 bits, hence the three bytes 01 00 01, and
// comes out as "AQAB".
std::string base64_of_number(const utils::PrivateKey& key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &number) != 1) {
    throw utils::CryptoError(utils::take_openssl_errors("could not read the RSA key"));
  }
  // OpenSSL allocates the number because the pointer passed in was null, so it must be freed here
  // after its bytes are copied out.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return utils::base64_encode(bytes);
}

// The body of the certificate's PEM form: lines of 64 characters, each ended by a line feed.
std::string certificate_base64_lines(const utils::Certificate& certificate) {
  const std::string text = utils::base64_encode(utils::certificate_der(certificate));
  std::string lines;
  // The last line may be shorter than the others but still ends in a line feed: 132 characters
  // give lines of 64, 64 and 4.
  for (std::size_t pos = 0; pos < text.size(); pos += 64) lines += text.substr(pos, 64) + "\n";
  return lines;
}

// The offset can be a fixed "+00:00" because gmtime_r breaks the time down in UTC. The result has
// 25 characters, cut to whole seconds, so it fits the buffer with room to spare.
std::string utc_signing_time() {
  std::time_t now = std::chrono::system_clock::to_time_t(utils::now_utc());
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 40> text{};
  std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return std::string(text.data(), size);
}

struct XmlSecKeyFree {
  void operator()(xmlSecKeyPtr key) const { xmlSecKeyDestroy(key); }
};
struct DsigCtxFree {
  void operator()(xmlSecDSigCtxPtr ctx) const { xmlSecDSigCtxDestroy(ctx); }
};

enum class XadesForm {
  local,     // two references; the signed properties digested as a verifier detaches them
  standard,  // a third reference to ds:KeyInfo, which carries an Id
};

// Builds the signature template on an element and lets xmlsec compute its digests and value.
// One signer hands out distinct identifier tokens for its whole life.
class XadesSigner {
 public:
  explicit XadesSigner(XadesForm form) : form_(form) {}

  // Appends the signature as the last child of `element`; without an Id on `element` it
  // signs the whole document.
  void sign(xmlDocPtr doc, xmlNodePtr element, const Material& material);

 private:
  std::string token();
  xmlNodePtr ds(xmlNodePtr parent, const char* name, const std::string& text = "");
  xmlNodePtr xades(xmlNodePtr parent, const char* name, const std::string& text = "");
  xmlNodePtr add_reference(xmlNodePtr signed_info, const std::string& uri);
  void add_digest(xmlNodePtr reference);
  void add_transform(xmlNodePtr transforms, const char* algorithm);

  XadesForm form_;
  // Tokens already handed out. They outlive a single sign call, so signatures that end up in the
  // same document get different Ids as long as one signer makes them all.
  std::set<std::string> used_tokens_;
  // Both namespace pointers belong to the signature element being built. Each call to sign sets
  // them anew before ds or xades is used; they must not be carried over to another document.
  xmlNsPtr ds_ns_ = nullptr;
  xmlNsPtr xades_ns_ = nullptr;
};

// Draws four random bytes and writes them as eight upper-case hex digits, the high half of each
// byte first: a byte of 0xA7 becomes "A7".
std::string XadesSigner::token() {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (int attempt = 0; attempt < TOKEN_ATTEMPTS; ++attempt) {
    std::string bytes = utils::secure_random_bytes(4);
    std::string text;
    for (char c : bytes) {
      text += HEX[static_cast<unsigned char>(c) >> 4];
      text += HEX[static_cast<unsigned char>(c) & 0x0F];
    }
    // The insertion reports whether the token is new, so a repeat simply leads to another draw.
    // The limit on attempts turns an endless run of repeats into an exception.
    if (used_tokens_.insert(text).second) return text;
  }
  throw std::runtime_error("could not draw a new identifier token");
}

// Appends a child in the ds namespace, so the order of calls is the order of the elements in the
// document. Empty text adds no text node, which leaves DigestValue and SignatureValue blank for
// xmlsec to fill.
xmlNodePtr XadesSigner::ds(xmlNodePtr parent, const char* name, const std::string& text) {
  return xmlNewTextChild(parent, ds_ns_, x(name), text.empty() ? nullptr : x(text));
}

xmlNodePtr XadesSigner::xades(xmlNodePtr parent, const char* name, const std::string& text) {
  return xmlNewTextChild(parent, xades_ns_, x(name), text.empty() ? nullptr : x(text));
}

void XadesSigner::add_transform(xmlNodePtr transforms, const char* algorithm) {
  xmlNewProp(ds(transforms, "Transform"), x("Algorithm"), x(algorithm));
}

xmlNodePtr XadesSigner::add_reference(xmlNodePtr signed_info, const std::string& uri) {
  xmlNodePtr reference = ds(signed_info, "Reference");
  xmlNewProp(reference, x("URI"), x(uri));
  return reference;
}

void XadesSigner::add_digest(xmlNodePtr reference) {
  xmlNewProp(ds(reference, "DigestMethod"), x("Algorithm"), x(ALG_SHA256));
  ds(reference, "DigestValue");
}

// Makes an attribute known to libxml2 as an XML ID. Without a DTD an attribute called "Id" is
// ordinary text to the parser, and a reference such as "#Signature…" would find no element. A
// value that is already registered keeps its first entry.
void register_id(xmlDocPtr doc, xmlNodePtr node, const char* name) {
  xmlAttrPtr attr = xmlHasProp(node, x(name));
  xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr));
  if (xmlGetID(doc, value) == nullptr) xmlAddID(nullptr, doc, value, attr);
  xmlFree(value);
}

// Works in three stages: attach an empty Signature to the element, fill it with references, key
// details and signed properties, then let xmlsec compute over the finished tree. The signature has
// to be in its final place before the last stage, because the enveloped transform and the here()
// expression both depend on where it sits.
void XadesSigner::sign(xmlDocPtr doc, xmlNodePtr element, const Material& material) {
  xmlNodePtr signature = xmlNewDocNode(doc, nullptr, x("Signature"), nullptr);
  // Both prefixes are declared on the Signature element itself, so the whole subtree uses "ds" and
  // "xades" whatever the surrounding document declares.
  ds_ns_ = xmlNewNs(signature, x(NS_DS), x("ds"));
  xades_ns_ = xmlNewNs(signature, x(NS_XADES), x("xades"));
  xmlSetNs(signature, ds_ns_);
  xmlAddChild(element, signature);

  xmlNodePtr signed_info = ds(signature, "SignedInfo");
  xmlNewProp(ds(signed_info, "CanonicalizationMethod"), x("Algorithm"), x(ALG_EXC_C14N));
  xmlNewProp(ds(signed_info, "SignatureMethod"), x("Algorithm"), x(ALG_RSA_SHA256));

  // An empty URI means the whole document holding the signature. When the element has an "Id", or
  // failing that an "ID", the reference becomes "#" plus that value and covers just that element.
  std::string document_uri;
  for (const char* id_name : {"Id", "ID"}) {
    if (xmlChar* id = xmlGetProp(element, x(id_name))) {
      document_uri = "#" + std::string(reinterpret_cast<char*>(id));
      xmlFree(id);
      register_id(doc, element, id_name);
      break;
    }
  }
  xmlNodePtr document_reference = add_reference(signed_info, document_uri);
  xmlNodePtr transforms = ds(document_reference, "Transforms");
  // With a "#id" reference the URI already narrows the digest to the record, so the filter is
  // needed only for an empty URI. It makes the digest come out the same while the record stands
  // alone and after it is put back among others.
  if (form_ == XadesForm::standard && document_uri.empty()) {
    // The whole document less every node outside the record this signature sits in.
    xmlNodePtr transform = ds(transforms, "Transform");
    xmlNewProp(transform, x("Algorithm"), x(NS_FILTER2));
    xmlNodePtr filter =
        xmlNewTextChild(transform, nullptr, x("XPath"), x("here()/ancestor::sum1:RegistroAlta[1]"));
    // The XPath element first takes the namespace of its parent, so it is moved to that of the
    // filter here. The sum1 prefix is declared on it as well, since the expression uses that
    // prefix and the document may use another for the same namespace.
    xmlSetNs(filter, xmlNewNs(filter, x(NS_FILTER2), x("dsig-xpath")));
    xmlNewNs(filter, x(std::string(NS_SUM1)), x("sum1"));
    xmlNewProp(filter, x("Filter"), x("intersect"));
  }
  // The order matters: removing the signature works on nodes, so it must come before
  // canonicalisation turns them into bytes. Without that removal, writing the digest and signature
  // value would change the very content they were computed from.
  add_transform(transforms, ALG_ENVELOPED);
  add_transform(transforms, ALG_EXC_C14N);
  add_digest(document_reference);
  ds(signature, "SignatureValue");

  const std::string signature_id = std::string(SIGNATURE_PREFIX) + token();
  xmlNewProp(signature, x("Id"), x(signature_id));
  xmlNodePtr key_info = ds(signature, "KeyInfo");
  std::string key_info_id;
  if (form_ == XadesForm::standard) {
    key_info_id = std::string(KEY_INFO_PREFIX) + token();
    xmlNewProp(key_info, x("Id"), x(key_info_id));
  }
  xmlNodePtr rsa_value = ds(ds(key_info, "KeyValue"), "RSAKeyValue");
  ds(rsa_value, "Modulus", base64_of_number(material.key, "n"));
  ds(rsa_value, "Exponent", base64_of_number(material.key, "e"));
  ds(ds(key_info, "X509Data"), "X509Certificate", certificate_base64_lines(material.certificate));

  xmlNodePtr qualifying = xades(ds(signature, "Object"), "QualifyingProperties");
  // Links the XAdES properties to their signature by Id, which is why the signature's Id is drawn
  // before this part is built.
  xmlNewProp(qualifying, x("Target"), x("#" + signature_id));
  xmlNodePtr signed_properties = xades(qualifying, "SignedProperties");
  const std::string signed_properties_id = signature_id + "-SignedProperties" + token();
  xmlNewProp(signed_properties, x("Id"), x(signed_properties_id));
  xmlNodePtr signature_properties = xades(signed_properties, "SignedSignatureProperties");
  xades(signature_properties, "SigningTime", utc_signing_time());
  // Ties the signing certificate to the signature by the SHA-256 of its DER bytes. As this sits
  // within the signed properties, exchanging the certificate in KeyInfo would no longer match the
  // signed digest.
  xmlNodePtr cert_digest =
      xades(xades(xades(signature_properties, "SigningCertificateV2"), "Cert"), "CertDigest");
  xmlNewProp(ds(cert_digest, "DigestMethod"), x("Algorithm"), x(ALG_SHA256));
  ds(cert_digest, "DigestValue",
     utils::base64_encode(utils::sha256(utils::certificate_der(material.certificate))));
  // DataObjectFormat describes the document by pointing at the first reference, so that reference
  // gets its Id here. Adding it this late is fine, because nothing has been digested yet.
  const std::string reference_id = std::string(REFERENCE_PREFIX) + token();
  xmlNewProp(document_reference, x("Id"), x(reference_id));
  xmlNodePtr data_format =
      xades(xades(signed_properties, "SignedDataObjectProperties"), "DataObjectFormat");
  xmlNewProp(data_format, x("ObjectReference"), x("#" + reference_id));
  xades(data_format, "Description", "Default XAdES payload description");
  xades(data_format, "MimeType", "text/xml");

  // Comes second in SignedInfo, after the document reference. Its Type marks the target as the
  // signed properties, which is how a XAdES verifier tells it from a reference to ordinary data.
  xmlNodePtr properties_reference = add_reference(signed_info, "#" + signed_properties_id);
  xmlNewProp(properties_reference, x("Type"), x(SIGNED_PROPERTIES_TYPE));
  if (form_ == XadesForm::local) {
    // Exclusive canonicalisation ignores the record's namespace context, so the digest equals
    // that of the element detached from the document, as validators compute it.
    add_transform(ds(properties_reference, "Transforms"), ALG_EXC_C14N);
  }
  add_digest(properties_reference);
  register_id(doc, signed_properties, "Id");
  // Puts the key details under the signature too. The Id was written when KeyInfo was created; it
  // is registered here so that xmlsec can follow the reference to it.
  if (form_ == XadesForm::standard) {
    add_digest(add_reference(signed_info, "#" + key_info_id));
    register_id(doc, key_info, "Id");
  }

  // Adopting the key hands one reference over to xmlsec, which frees it later. The extra one taken
  // here keeps the material's own key alive, as the same material may sign several records in
  // turn; it is given back if the adoption fails.
  EVP_PKEY_up_ref(material.key.get());
  xmlSecKeyDataPtr key_data = xmlSecOpenSSLEvpKeyAdopt(material.key.get());
  if (key_data == nullptr) {
    EVP_PKEY_free(material.key.get());
    throw std::runtime_error("xmlsec could not take the key: " + xmlsec_errors);
  }
  std::unique_ptr<xmlSecKey, XmlSecKeyFree> key(xmlSecKeyCreate());
  // The key data changes owner only when this call succeeds. Until then it must be destroyed by
  // hand, whereas afterwards it goes with the key.
  if (!key || xmlSecKeySetValue(key.get(), key_data) < 0) {
    xmlSecKeyDataDestroy(key_data);
    throw std::runtime_error("xmlsec could not take the key: " + xmlsec_errors);
  }
  std::unique_ptr<xmlSecDSigCtx, DsigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) throw std::runtime_error("xmlsec context: " + xmlsec_errors);
  // The context owns the key from here on and destroys it along with itself. The release waits
  // until the context is known to exist, so no path leaks the key.
  ctx->signKey = key.release();
  // ds:KeyInfo is written here; xmlsec fills only what KeyName would ask for, which is absent.
  xmlSecPtrListAdd(&ctx->keyInfoWriteCtx.enabledKeyData,
                   const_cast<void*>(reinterpret_cast<const void*>(xmlSecKeyDataNameId)));
  // Fills the blank digest and signature values in the tree in place. Any later change to the
  // covered content would break the signature.
  if (xmlSecDSigCtxSign(ctx.get(), signature) < 0) {
    throw std::runtime_error("xmlsec signing failed: " + xmlsec_errors);
  }
}

// Writes the tree without asking for indentation. White space added between elements would be part
// of the canonical form and would spoil the digests.
std::string serialise(xmlDocPtr doc) {
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &bytes, &size, "UTF-8");
  if (bytes == nullptr) throw std::runtime_error("could not serialise the signed document");
  std::string text(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(size));
  xmlFree(bytes);
  return text;
}

// Compares the local name and the namespace address, not the prefix, so a record is recognised
// under whatever prefix the document gives that namespace.
bool is_registro_alta(xmlNodePtr node) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         xmlStrEqual(node->name, x("RegistroAlta")) &&
         xmlStrEqual(node->ns->href, x(std::string(NS_SUM1)));
}

// Walks the descendants in document order. The element it starts from is not tested itself, so a
// RegistroAlta at the root is not collected.
void collect_registro_alta(xmlNodePtr parent, std::vector<xmlNodePtr>& found) {
  for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (is_registro_alta(child)) found.push_back(child);
    collect_registro_alta(child, found);
  }
}

// The element as a document of its own, carrying every namespace declaration in scope at it.
utils::XmlDocument detached_copy(xmlDocPtr doc, xmlNodePtr element) {
  utils::XmlDocument copy(xmlNewDoc(x("1.0")));
  xmlNodePtr root = xmlDocCopyNode(element, copy.get(), 1);
  if (root == nullptr) throw std::runtime_error("could not copy a RegistroAlta element");
  xmlDocSetRootElement(copy.get(), root);
  // In the standard form the signed properties and KeyInfo are referenced without transforms, so
  // they are digested by inclusive canonicalisation, which writes out the namespaces in scope.
  // Declarations inherited from the ancestors are therefore repeated on the copy; otherwise the
  // digests would differ once the record is back in place. A prefix the copied root already
  // declares is left as it is.
  if (xmlNsPtr* in_scope = xmlGetNsList(doc, element)) {
    for (xmlNsPtr* ns = in_scope; *ns != nullptr; ++ns) xmlNewNs(root, (*ns)->href, (*ns)->prefix);
    xmlFree(in_scope);
  }
  return copy;
}

// Runs one signing operation; any failure leaves the input unchanged.
template <typename Sign>
std::string sign_or_keep(const std::string& xml_string, const std::string& p12_path,
                         const std::string& p12_password, Sign sign) {
  // No credential is an ordinary case rather than a failure, so the text goes back without any log
  // entry.
  if (p12_path.empty() || p12_password.empty()) return xml_string;
  // The messages collect per thread, so those of an earlier document are dropped before this one
  // starts.
  xmlsec_errors.clear();
  try {
    init_xmlsec();
    const std::shared_ptr<const Material> material = load_material(p12_path, p12_password);
    utils::XmlDocument doc = utils::parse_xml(xml_string);
    if (doc.root() == nullptr) throw std::runtime_error("the document has no root element");
    sign(doc, *material);
    return serialise(doc.get());
  } catch (const SigningSkipped& e) {
    logger()->warn("XAdES signing skipped \u2014 {}", e.what());
  } catch (const std::exception& e) {
    logger()->warn("XAdES signing failed (returning unsigned XML): {}", e.what());
  }
  return xml_string;
}

}  // namespace

std::optional<config::CertificatePair> own_key_credentials(std::string_view nif) {
  if (nif.empty()) return std::nullopt;
  try {
    config::SecureConfig store;
    return own_key_service::credentials(nif, &store);
  } catch (const std::exception& e) {
    logger()->debug("Own key unavailable: {}", e.what());
    return std::nullopt;
  }
}

std::optional<config::CertificatePair> resolve_signing_credentials(std::string_view nif,
                                                                   bool allow_own) {
  try {
    config::SecureConfig store;
    config::CertificatePair certificate =
        nif.empty() ? config::CertificatePair{store.get_certificate_path(),
                                              store.get_certificate_password()}
                    : store.get_issuer_certificate(nif);
    std::optional<config::CertificatePair> own =
        allow_own ? own_key_credentials(nif) : std::nullopt;
    const json source = store.get("local_signing_source", json(""));
    // The setting counts only when an own key was actually found. With both credentials present,
    // "own" picks the key and any other value picks the certificate; with no own key the
    // certificate is used even under "own". An incomplete certificate falls through to whatever
    // own holds, possibly nothing.
    if (own && source.is_string() && source.get<std::string>() == "own") return own;
    if (!certificate.path.empty() && !certificate.password.empty()) return certificate;
    return own;
  } catch (const std::exception& e) {
    logger()->debug("Could not resolve signing credentials: {}", e.what());
    return std::nullopt;
  }
}

std::string sign_xades_root_standalone(const std::string& xml_string, const std::string& p12_path,
                                       const std::string& p12_password) {
  return sign_or_keep(xml_string, p12_path, p12_password,
                      [](utils::XmlDocument& doc, const Material& material) {
                        XadesSigner(XadesForm::local).sign(doc.get(), doc.root(), material);
                      });
}

std::string sign_xades_standalone_in(const std::string& xml_string, const std::string& p12_path,
                                     const std::string& p12_password, std::string_view holder) {
  return sign_or_keep(
      xml_string, p12_path, p12_password,
      [holder](utils::XmlDocument& doc, const Material& material) {
        xmlNodePtr target = doc.root()->children;
        // Looks only at direct children of the root and compares the local name, so the prefix
        // plays no part and an element of that name deeper down is not found.
        while (target != nullptr && (target->type != XML_ELEMENT_NODE ||
                                     reinterpret_cast<const char*>(target->name) != holder)) {
          target = target->next;
        }
        if (target == nullptr) throw SigningSkipped("no " + std::string(holder) + " found");
        XadesSigner(XadesForm::local).sign(doc.get(), target, material);
      });
}

std::string embed_xmldsig_in_registro_alta(const std::string& xml_string,
                                           const std::string& p12_path,
                                           const std::string& p12_password) {
  return sign_or_keep(xml_string, p12_path, p12_password,
                      [](utils::XmlDocument& doc, const Material& material) {
                        std::vector<xmlNodePtr> records;
                        // The records are gathered before any is replaced, because replacing nodes
                        // during the walk would pull the tree from under it.
                        collect_registro_alta(doc.root(), records);
                        if (records.empty()) throw SigningSkipped("no RegistroAlta found");
                        // One signer serves the whole request so that its token set spans all the
                        // records; their signatures share one document and need distinct Ids.
                        XadesSigner signer(XadesForm::standard);
                        for (xmlNodePtr record : records) {
                          // Each record is signed as the root of a document of its own, so the
                          // empty URI and the filter see that record alone. The signed root is
                          // then copied back, not moved, since the temporary document is freed at
                          // the end of the round.
                          utils::XmlDocument copy = detached_copy(doc.get(), record);
                          signer.sign(copy.get(), copy.root(), material);
                          xmlNodePtr signed_record = xmlDocCopyNode(copy.root(), doc.get(), 1);
                          if (signed_record == nullptr)
                            throw std::runtime_error("could not place a signature");
                          xmlReplaceNode(record, signed_record);
                          // Replacing a node only unlinks the old one, so it has to be freed here.
                          // If a later record throws, the partly changed tree is dropped and the
                          // caller gets the original text.
                          xmlFreeNode(record);
                        }
                      });
}

}  // namespace qv::services
