#pragma once
// Integers written into hand-built file structures (ZIP, PNG, GIF headers).
#include <cstdint>
#include <vector>

namespace korvel::testing {

inline void put16le(std::vector<unsigned char>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
inline void put32le(std::vector<unsigned char>& out, std::uint32_t v) {
  put16le(out, v & 0xffff);
  put16le(out, v >> 16);
}
inline void put32be(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

}  // namespace korvel::testing
