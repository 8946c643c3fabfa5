// Named targets: none known yet.
#include "platform/disks/targets.h"

namespace pc {

std::vector<std::string> target_names() { return {}; }

bool target_geometry(const std::string& target, const std::uint8_t*, std::uint64_t, Geometry&, std::string&,
                     std::string& error) {
    error = "unknown target " + target;
    return false;
}

}  // namespace pc
