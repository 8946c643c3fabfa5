// The terminal front end (not built yet in this machine).
#include "platform/front/terminal.h"

namespace front {

bool open_terminal(std::string& error) {
    error = "the terminal front end is not available in this build";
    return false;
}

void close_terminal() {}

}  // namespace front
