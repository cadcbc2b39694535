// Signing of record documents: the credential that signs an issuer's local artefacts, and
// enveloped XAdES-BES signatures (RSA-SHA256, SHA-256 digests, exclusive canonicalisation)
// made by xmlsec over a template built here. Signing is best effort: a document that cannot be
// signed comes back unchanged, with a warning in the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/secure_config.h"

namespace qv::services {

// The PKCS#12 credential that signs the issuer's local artefacts: the issuer's certificate (its
// own entry, else the global one) when complete, its own key when allowed and either no
// certificate is complete or local_signing_source is "own". Read afresh at every call; none
// when nothing is configured or the settings cannot be read. Never throws.
std::optional<config::CertificatePair> resolve_signing_credentials(std::string_view nif = "",
                                                                   bool allow_own = true);
// The issuer's own signing key as a credential; none for an empty tax ID or on any failure.
std::optional<config::CertificatePair> own_key_credentials(std::string_view nif);

// The document with one signature on its root element, of exactly two references (the
// document and the signed properties, digested as a verifier detaches them); `xml_string`
// unchanged when it cannot be signed. The answer must be stored byte for byte.
std::string sign_xades_root_standalone(const std::string& xml_string, const std::string& p12_path,
                                       const std::string& p12_password);

// As sign_xades_root_standalone, the signature covering the whole document but placed as the
// last child of the root's first child element named `holder`, where the document's schema
// wants it; `xml_string` unchanged when there is no such element or it cannot be signed.
std::string sign_xades_standalone_in(const std::string& xml_string, const std::string& p12_path,
                                     const std::string& p12_password, std::string_view holder);

// The request document with a signature inside every RegistroAlta below its root, in the
// standard three-reference form; each signature covers only its own RegistroAlta. Either every
// record is signed or `xml_string` comes back unchanged.
std::string embed_xmldsig_in_registro_alta(const std::string& xml_string,
                                           const std::string& p12_path,
                                           const std::string& p12_password);

}  // namespace qv::services
