#pragma once
// Internals of the exact descriptor search, shared by the module's files, its tests
// and its benchmark: the per-instruction-set distance kernels. Not part of the contract.
#include <cstddef>
#include <cstdint>

#include "korvel/matching/descriptor_search.hpp"

namespace korvel::matching::descriptor_search {

// Width of the float descriptors the L2 kernels take.
inline constexpr int L2_COLUMNS = 128;
// Largest k the search computes itself.
inline constexpr int MAX_K = 8;

// Receives the distances of query rows [first, first + count): row r (0-based within
// the block) at `distances + r * stride`, entry j for train row j.
using DistanceSink = void (*)(void* context, int first, int count, const std::int32_t* distances, std::size_t stride);

// Squared L2 distances of `query` (m x L2_COLUMNS bytes, row-major) to `train`
// (n x L2_COLUMNS bytes), exact integers, handed to `sink` block by block in query
// order. `path` must be a computing path the CPU supports.
void l2_squared_distances(SearchPath path, const std::uint8_t* query, int m, const std::uint8_t* train, int n,
                          DistanceSink sink, void* context);

// Hamming distances of `query` (m x 8*words bytes) to `train` (n x 8*words bytes),
// both zero-padded to whole 64-bit words, handed to `sink` as above.
void hamming_distances(SearchPath path, const std::uint8_t* query, int m, const std::uint8_t* train, int n, int words,
                       DistanceSink sink, void* context);

// Whether the CPU (and the operating system) can run `path`.
bool cpu_supports(SearchPath path);

// Searches computed by the kernels since the process started (not by OpenCV).
long kernel_searches();

}  // namespace korvel::matching::descriptor_search
