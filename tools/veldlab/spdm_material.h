// Key material of the lab switches' SPDM slots, made with OpenSSL's libcrypto:
// installed into the lab by veldlab, so only the lab tool links the crypto
// library and the models inside other programs serve stored bytes.
#pragma once

namespace veldlab {

// Installs the maker into the lab (lab::spdm::setMaterialMaker).
void installSpdmMaterialMaker();

} // namespace veldlab
