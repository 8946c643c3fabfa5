// The BIOS geometry that a named target (an emulator) reports for an image.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {
// The names of the targets whose geometry rule is known and proven ("qemu", "dosbox", ...).
std::vector<std::string> target_names();
// The BIOS geometry that `target`'s BIOS reports for an image of `image_sectors` 512-byte sectors
// whose first sector (the MBR or boot sector, 512 bytes) is `sector0`. `note` receives a line for the
// user when the target needs one (DOSBox: the imgmount line to use). False, with `error`, for an
// unknown target or an image the target cannot take.
bool target_geometry(const std::string& target, const std::uint8_t* sector0, std::uint64_t image_sectors,
                     Geometry& out, std::string& note, std::string& error);
}  // namespace pc
