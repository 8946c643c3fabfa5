// The qcow2 overlay QEMU writes into during --prove, made and read here
// instead of by qemu-img: an empty overlay over a backing image, and what
// QEMU wrote into it (the clusters the overlay itself holds).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace front::prove {

// A new qcow2 (version 3, 64 KB clusters, 16-bit refcounts) at `path` of
// `size` bytes, empty, over `backing` (an absolute path) of the format
// `backing_format` ("raw", "vpc"). False with `error` set when it cannot be
// written.
bool make_qcow2_overlay(const std::string& path, std::uint64_t size, const std::string& backing,
                        const std::string& backing_format, std::string& error);

// The clusters the overlay at `path` holds itself, as byte ranges of the
// virtual disk, and those bytes written at the same offsets into the sparse
// file `raw` (the rest of it holes: zeros). False with `error` set for a
// file that is no qcow2 this reads (a compressed or encrypted cluster, a
// table outside the file).
bool read_qcow2_overlay(const std::string& path, const std::string& raw,
                        std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::string& error);

}  // namespace front::prove
