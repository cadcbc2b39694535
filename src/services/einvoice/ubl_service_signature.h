// The detached CMS signature of a UBL file.
#pragma once

#include <string>
#include <string_view>

namespace qv::utils {
struct Pkcs12Contents;
}  // namespace qv::utils

namespace qv::services::ubl_service {

// DER CMS SignedData over exactly `data`, content left out: one signer with its certificate,
// SHA-256, signed attributes. Throws utils::CryptoError.
std::string detached_signature(const utils::Pkcs12Contents& signer, std::string_view data);

}  // namespace qv::services::ubl_service
