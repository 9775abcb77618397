/*
 * Computes SHA-256 digests as lower-case hex, from pieces fed one by one, from a whole buffer or
 * from a file read in blocks. The one-call helpers all run through the incremental object, which
 * owns an OpenSSL context and gives its digest once; after that, both updating and asking again
 * throw std::logic_error.
 */
#include "korvel/util/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace korvel::util {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(state_->ctx);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

Sha256& Sha256::update(const void* data, std::size_t size) {
  if (state_->finished) throw std::logic_error("SHA-256 digest already taken");
  // An empty piece skips OpenSSL altogether, so its data pointer may be null.
  if (size != 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) { return update(bytes.data(), bytes.size()); }
Sha256& Sha256::update(std::string_view text) { return update(text.data(), text.size()); }

std::string Sha256::hex_digest() {
  if (state_->finished) throw std::logic_error("SHA-256 digest already taken");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1)
    throw std::runtime_error("SHA-256 final failed");
  state_->finished = true;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF gives index 10, 'a', then 15, 'f'.
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return Sha256().update(bytes).hex_digest(); }
std::string sha256_hex(std::string_view text) { return Sha256().update(text).hex_digest(); }

std::string sha256_hex_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::error_code(errno ? errno : ENOENT, std::generic_category()));
  }
  Sha256 hash;
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read usually comes up short and fails the stream, yet gcount() still tells how many
    // bytes arrived, so they are hashed before the loop ends. A file of 70000 bytes gives 65536,
    // then 4464.
    hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also sets the fail state, so only bad() marks a real read error.
  if (in.bad())
    throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  return hash.hex_digest();
}

}  // namespace korvel::util
