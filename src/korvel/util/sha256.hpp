#pragma once
// SHA-256 through OpenSSL's libcrypto: unit identifiers and the content keys of
// the process-wide caches.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvel::util {

// Incremental hashing for keys built from several pieces (shape, type, bytes).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view text);
  Sha256& update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal characters; the object cannot be updated afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);
// Streams the file; throws std::filesystem::filesystem_error when it cannot be read.
std::string sha256_hex_file(const std::filesystem::path& path);

}  // namespace korvel::util
