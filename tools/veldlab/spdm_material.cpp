// SPDM slot material with libcrypto: per slot a fresh ECDSA P-384 key and a
// PKCS#10 request signed with it; for slots that hold a chain at the factory,
// a self-signed root certificate and a leaf certificate for the slot's key
// signed by the root, DER-encoded one after the other.
#include "tools/veldlab/spdm_material.h"

#include "lab/models/spdm_slots.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace veldlab {

namespace {

// Each overload calls the libcrypto free function for its type, so Owned<T> releases its object
// when it goes out of scope.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

std::string lastError(const char* what) {
    // ERR_get_error takes the earliest error queued in this thread. If the queue is empty, the
    // text stays "unknown error".
    unsigned long e = ERR_get_error();
    char text[256] = "unknown error";
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    return std::string("SPDM material: ") + what + ": " + text;
}

Owned<EVP_PKEY> newKey() {
    // Generates a key on the P-384 curve. A failure gives a null Owned, which callers test.
    return Owned<EVP_PKEY>(EVP_EC_gen(SN_secp384r1));
}

// Builds the name O=veldlab, CN=commonName. It returns null if any step fails, and n frees the
// partial name.
Owned<X509_NAME> name(const std::string& commonName) {
    Owned<X509_NAME> n(X509_NAME_new());
    if (!n)
        return nullptr;
    auto add = [&](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(n.get(), field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                          0) == 1;
    };
    if (!add("O", "veldlab") || !add("CN", commonName))
        return nullptr;
    return n;
}

// Encodes in two passes: a call with a null output gives the length, then the vector grows and the
// object is encoded at its end. Output is appended, which is how root and leaf end up one after
// the other in the chain.
template <typename T, typename F> bool der(T* object, F encode, std::vector<uint8_t>* out) {
    int n = encode(object, nullptr);
    if (n <= 0)
        return false;
    size_t at = out->size();
    out->resize(at + size_t(n));
    unsigned char* p = out->data() + at;
    return encode(object, &p) == n;
}

Owned<X509> certificate(EVP_PKEY* subjectKey, X509_NAME* subject, EVP_PKEY* issuerKey, X509_NAME* issuer,
                        long serial, bool ca) {
    Owned<X509> c(X509_new());
    if (!c || X509_set_version(c.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(c.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(c.get()), 20L * 365 * 24 * 3600) == nullptr ||
        X509_set_subject_name(c.get(), subject) != 1 || X509_set_issuer_name(c.get(), issuer) != 1 ||
        X509_set_pubkey(c.get(), subjectKey) != 1)
        return nullptr;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as both subject and issuer in the extension context. Only basic
    // constraints is added, and it is marked critical.
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                             ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (bc == nullptr)
        return nullptr;
    int added = X509_add_ext(c.get(), bc, -1);
    // X509_add_ext keeps its own copy, so bc is freed whatever the result.
    X509_EXTENSION_free(bc);
    if (added != 1 || X509_sign(c.get(), issuerKey, EVP_sha384()) <= 0)
        return nullptr;
    return c;
}

bool make(const std::string& device, unsigned group, unsigned slot, bool withChain,
          lab::spdm::SlotMaterial* out, std::string* error) {
    // The slot name is used as the subject CN: device "D", group 0, slot 2 gives "D slot 0/2".
    const std::string slotName = device + " slot " + std::to_string(group) + "/" + std::to_string(slot);
    Owned<EVP_PKEY> key = newKey();
    if (!key) {
        *error = lastError("key generation");
        return false;
    }
    Owned<X509_REQ> req(X509_REQ_new());
    Owned<X509_NAME> subject = name(slotName);
    if (!req || !subject || X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
        X509_REQ_sign(req.get(), key.get(), EVP_sha384()) <= 0) {
        *error = lastError("certificate signing request");
        return false;
    }
    // Outputs are cleared only after the request is signed, and before appending, because der
    // appends to whatever the vectors hold.
    out->csr.clear();
    out->chain.clear();
    if (!der(req.get(), i2d_X509_REQ, &out->csr)) {
        *error = lastError("certificate signing request encoding");
        return false;
    }
    // Without a chain, only the request is filled and the chain stays empty.
    if (!withChain)
        return true;
    Owned<EVP_PKEY> rootKey = newKey();
    Owned<X509_NAME> rootName = name(device + " root CA");
    if (!rootKey || !rootName) {
        *error = lastError("root key");
        return false;
    }
    // The root is self-signed with serial 1 and is a CA. The leaf certifies the slot's own key
    // under the request's subject, with serial 2, signed by the root key.
    Owned<X509> root = certificate(rootKey.get(), rootName.get(), rootKey.get(), rootName.get(), 1, true);
    Owned<X509> leaf =
        root ? certificate(key.get(), subject.get(), rootKey.get(), rootName.get(), 2, false) : nullptr;
    if (!root || !leaf || !der(root.get(), i2d_X509, &out->chain) ||
        !der(leaf.get(), i2d_X509, &out->chain)) {
        *error = lastError("certificate chain");
        return false;
    }
    return true;
}

} // namespace

void installSpdmMaterialMaker() {
    // Registers make with the lab code through setMaterialMaker.
    lab::spdm::setMaterialMaker(make);
}

} // namespace veldlab
