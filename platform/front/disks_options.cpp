// The disk options (the disks part of the machine is not built yet).
#include "platform/front/options.h"

namespace front {

bool configure_disks(const std::vector<std::pair<std::string, std::string>>& disks, std::string& error) {
    if (!disks.empty()) {
        error = "disk images are not supported by this build: " + disks.front().first;
        return false;
    }
    return true;
}

}  // namespace front
