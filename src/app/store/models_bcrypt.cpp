// SHA-256 for the model store through the system's cryptography (CNG, bcrypt.dll).
#include "app/store/models.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace murel::app::detail {

namespace {
constexpr ULONG kDigestBytes = 32;
}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The hash object's memory is the provider's own (a null buffer: Windows 7 and later).
    state_->ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                 BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
    if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

bool Sha256::ok() const { return state_->ok; }

void Sha256::update(std::string_view bytes) {
    // One call takes at most 4 GiB - 1 bytes.
    while (state_->ok && !bytes.empty()) {
        const auto take = std::min<std::size_t>(bytes.size(), 1u << 30);
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, data, static_cast<ULONG>(take), 0));
        bytes.remove_prefix(take);
    }
}

std::string Sha256::finish() {
    if (!state_->ok) return {};
    state_->ok = false;
    std::string digest(kDigestBytes, '\0');
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), kDigestBytes, 0)))
        return {};
    return digest;
}

}  // namespace murel::app::detail
