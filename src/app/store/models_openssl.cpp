// SHA-256 for the model store through OpenSSL's digests.
#include "app/store/models.h"

#include <openssl/evp.h>

namespace murel::app::detail {

// The context is owned by State and freed in the destructor. ok turns false after any failure or
// after finish, so later calls do nothing.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    state_->ok = state_->context && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

bool Sha256::ok() const { return state_->ok; }

void Sha256::update(std::string_view bytes) {
    if (state_->ok) state_->ok = EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
}

// Only one finish is allowed. It returns the 32 raw digest bytes, or an empty string on failure or
// on any repeat call.
std::string Sha256::finish() {
    if (!state_->ok) return {};
    state_->ok = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1 || length != 32) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace murel::app::detail
