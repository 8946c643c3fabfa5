// What the emulators of --prove share: see prove_emulators.h.
#include "host/checks/prove_emulators.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

extern const std::uint8_t zem_mapwrite_boot[];
extern const std::size_t zem_mapwrite_boot_size;

namespace front::prove {

RunResult run(const ProveRun& r, const std::vector<std::string>& argv, const std::string& log, int seconds) {
    RunResult st = run_program(argv, log, seconds, r.dir);
    if (stop_signal()) st.end = RunEnd::Stopped;
    return st;
}

bool need_program(const std::string& name, const std::string& package, std::string& error) {
    if (on_path(name)) return true;
    error = name + " is not installed: --prove needs it; install the package " + package + " (apt-get install " +
            package + ")";
    return false;
}

bool need_file(const std::string& path, const std::string& package, std::string& error) {
    if (::access(path.c_str(), R_OK) == 0) return true;
    error = path + " is missing: install the package " + package + " (apt-get install " + package + ")";
    return false;
}

// Words of a settings text, split at blanks; quotes group.
bool words(const std::string& s, std::vector<std::string>& out, std::string& error) {
    out.clear();
    std::string w;
    bool in_word = false;
    char quote = 0;
    for (char c : s) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                w += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) out.push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += c;
            in_word = true;
        }
    }
    if (quote) {
        error = "the settings of --prove-with have an unclosed quote: " + s;
        return false;
    }
    if (in_word) out.push_back(w);
    return true;
}

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string shown_command(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        bool plain = a.find_first_of(" \t'\"\\$`") == std::string::npos && !a.empty();
        out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
    }
    return out;
}

bool ended_in_time(const char* emulator, const ProveRun& r, const RunResult& how, std::string& error) {
    if (how.end == RunEnd::Stopped)
        error = "stopped by a signal";
    else if (how.end == RunEnd::TimedOut)
        error = std::string(emulator) + " did not end within " + std::to_string(r.timeout) +
                " seconds and was stopped: the proof program hung or the emulator waits for something; give it "
                "more time with --prove-timeout SECONDS if it is only slow";
    else
        return true;
    return false;
}

std::string ended_early(const char* emulator, const RunResult& how, const std::string& printed,
                        const std::string& remedy) {
    return std::string(emulator) + " " + how.text() + " before the proof program reported" +
           (printed.empty() ? ", and printed nothing" : ": " + printed) + "; " + remedy;
}

bool write_bytes(const std::string& path, const std::uint8_t* p, std::size_t n, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (out) return true;
    error = "cannot write " + path;
    return false;
}

bool write_floppy(const std::string& path, const Bytes& list, std::string& error) {
    Bytes disk;
    return boot_floppy(zem_mapwrite_boot, zem_mapwrite_boot_size, list, disk, error) &&
           write_bytes(path, disk.data(), disk.size(), error);
}

void add_extents(const std::string& path, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    off_t end = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        std::uint64_t a = static_cast<std::uint64_t>(data) / 512 * 512,
                      b = (static_cast<std::uint64_t>(hole) + 511) / 512 * 512;
        out.emplace_back(a, b - a);
        at = hole;
    }
    ::close(fd);
}

// Sparse copies of the disks for the emulators that write into a file.
bool copy_disks(const ProveRun& r, std::vector<ProveDisk>& disks, const std::string& log, std::string& error) {
    for (std::size_t i = 0; i < disks.size(); ++i) {
        ProveDisk& d = disks[i];
        d.copy = r.dir + "/disk" + std::to_string(i) + ".img";
        if (!run(r, {"cp", "--sparse=always", d.absolute, d.copy}, log, kToolSeconds).ok()) {
            error = "cannot copy " + d.info.path + " for the emulator: " + tail_of(log);
            return false;
        }
        // The copy of a read-only image is read-only too; the emulator writes it.
        if (::chmod(d.copy.c_str(), 0600) != 0) {
            error = "cannot make the copy of " + d.info.path + " writable: " + std::strerror(errno);
            return false;
        }
        d.after = d.copy;
        add_extents(d.absolute, d.ranges);
    }
    return true;
}

// What the emulator may have written into a copy: every extent that holds
// data now (it may write where the image has holes).
void add_copy_extents(std::vector<ProveDisk>& disks) {
    for (ProveDisk& d : disks) add_extents(d.copy, d.ranges);
}

}  // namespace front::prove
