// The detached Ed25519 signature of an update archive.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater.hpp"

namespace brevant::updater {

namespace fs = std::filesystem;

// Checks a downloaded archive against the Ed25519 signature published beside it. The signature's
// address gets .sig before any query or fragment, so a.zip?x=1 becomes a.zip.sig?x=1. read_key
// turns PEM text into an OpenSSL key both for check_update_key, which only tests that the key can
// be used, and for verify_signature, which checks the file's bytes with it; each of the two frees
// the key it was given.
std::string signature_url(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    if (cut == std::string::npos) return url + ".sig";
    return url.substr(0, cut) + ".sig" + url.substr(cut);
}

namespace {

struct KeyGuard {
    EVP_PKEY* k;
    ~KeyGuard() { EVP_PKEY_free(k); }
};

// The caller owns the returned key and must free it with EVP_PKEY_free; after an error nothing is
// left to free.
std::expected<EVP_PKEY*, std::string> read_key(const std::string& public_key_pem) {
    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), int(public_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) return std::unexpected("the update key is not a PEM public key");
    if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return std::unexpected("the update key is not an Ed25519 key");
    }
    return key;
}

}  // namespace

std::expected<void, std::string> check_update_key(const std::string& public_key_pem) {
    const auto key = read_key(public_key_pem);
    if (!key) return std::unexpected(key.error());
    EVP_PKEY_free(*key);
    return {};
}

std::expected<void, std::string> verify_signature(const fs::path& file, std::string_view signature,
                                                  const std::string& public_key_pem) {
    const auto read = read_key(public_key_pem);
    if (!read) return std::unexpected(read.error());
    EVP_PKEY* key = *read;
    // Every return from here on frees the key through this guard.
    const KeyGuard key_guard{key};
    if (signature.size() != 64) return std::unexpected("the signature is not 64 bytes");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    const std::size_t n = std::size_t(st.st_size);
    // Ed25519 signs the whole message at once; the file is mapped, not read.
    void* data = n > 0 ? ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    // The mapping outlives its descriptor, so fd can already be closed. An empty file is not
    // mapped, as mmap refuses length 0; data is then null, which differs from MAP_FAILED.
    if (data == MAP_FAILED) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const unsigned char empty = 0;
    // Ed25519 takes no separate digest, so that argument has to be null. Only 1 means a match;
    // OpenSSL reports failures as 0 or a negative number.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     n > 0 ? static_cast<const unsigned char*>(data) : &empty, n) == 1;
    EVP_MD_CTX_free(ctx);
    if (data) ::munmap(data, n);
    if (!ok) return std::unexpected("the signature does not match");
    return {};
}

}  // namespace brevant::updater
