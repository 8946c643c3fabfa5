// The disks of a run, checked before the program starts: what would make
// Install and Uninstall fail for a reason the program's own messages cannot
// tell (they say "Error opening image file" or "Invalid drive."). What the
// run cannot work with is refused; what leaves the form usable is a note.
#include "host/options.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace front {

namespace {

std::string dos_version_text(int major, int minor) {
    char v[16];
    std::snprintf(v, sizeof v, "%d.%02d", major, minor);
    return v;
}

// "c.img: drive C:" or "the RAM drive E:".
std::string drive_name(const pc::DriveInfo& d) {
    std::string letter = std::string(1, d.letter) + ":";
    if (d.ram) return "the RAM drive " + letter;
    for (const pc::DiskInfo& disk : pc::disks())
        if (disk.bios == d.bios) return disk.path + ": drive " + letter;
    return "drive " + letter;
}

}  // namespace

bool check_disks_for_run(const Options& opt, std::string& error, std::vector<std::string>& notes) {
    // DOS 1.x ends the program before it looks at a disk.
    if (opt.dos_major < 2) return true;
    std::vector<pc::DiskInfo> disks = pc::disks();
    std::vector<pc::DriveInfo> drives = pc::drives();

    // Only floppies: the form shows, but Install has nowhere to go.
    bool hard_disk = false;
    for (const pc::DiskInfo& d : disks) hard_disk |= d.bios >= 0x80;
    if (!hard_disk)
        notes.push_back("there is no hard disk, only floppy drives: Install puts the image files on a hard disk "
                        "(C: or later) and refuses A: and B:; give a hard-disk image with --disk (--new-disk FILE "
                        "SIZE makes one)");

    // Install and Uninstall write to the hard disks, and ZEM.CFG goes to the
    // current drive.
    char current = pc::current_drive_letter();
    for (const pc::DiskInfo& d : disks) {
        bool holds_current = false;
        for (const pc::DriveInfo& v : drives) holds_current |= v.bios == d.bios && v.letter == current;
        if (d.read_only_why.empty() || (d.bios < 0x80 && !holds_current)) continue;
        // A read-only mount is not mended by a file mode.
        bool mount = d.read_only_why == std::strerror(EROFS);
        error = d.path + ": the image cannot be written (" + d.read_only_why +
                "), and Install and Uninstall write to it; " +
                (mount ? "remount its file system read-write or work on a copy on a writable one"
                       : "make it writable (chmod u+w '" + d.path + "') or work on a writable copy");
        return false;
    }

    // A drive the DOS of this version could not have: before 3.31 a drive
    // has at most 65535 sectors (sector numbers are 16 bits); before 4.0 its
    // drive parameter block holds the FAT's size in one byte.
    std::string version = dos_version_text(opt.dos_major, opt.dos_minor);
    bool before_331 = opt.dos_major < 3 || (opt.dos_major == 3 && opt.dos_minor < 31);
    for (const pc::DriveInfo& d : drives) {
        if (before_331 && d.logical_sectors > 0xFFFF) {
            error = drive_name(d) + " has " + std::to_string(d.logical_sectors) + " sectors, more than DOS " + version +
                    " can use (65535, 32 MB, before DOS 3.31): give --dos 3.31 or later, or use a partition of at "
                    "most 32 MB";
            return false;
        }
        if (opt.dos_major < 4 && d.fat_sectors > 0xFF) {
            error = drive_name(d) + " has a FAT of " + std::to_string(d.fat_sectors) + " sectors, more than DOS " +
                    version + " can use (255 before DOS 4.0): give --dos 4.0 or later, or make the file system with "
                    "larger clusters (mkfs.fat -s)";
            return false;
        }
    }

    // A damaged FAT: the DOS writes nothing to the drive, so Install fails
    // with "Error opening image file". The run goes on; the note says why.
    for (const std::string& note : damaged_drive_notes()) notes.push_back(note);
    return true;
}

std::vector<std::string> damaged_drive_notes() {
    std::vector<std::string> notes;
    for (const pc::DriveInfo& d : pc::drives()) {
        if (d.ram) continue;
        std::string fault = pc::allocation_fault(d.letter);
        if (fault.empty()) continue;
        std::string where = d.start ? " (its partition starts at sector " + std::to_string(d.start) +
                                          "; see \"Reading the image with mtools and fsck.fat\" in the README)"
                                    : "";
        notes.push_back(drive_name(d) + " is damaged: " + fault +
                        ". DOS writes nothing to a drive in that state, so Install and Uninstall fail on it; "
                        "repair it with fsck.fat -a" + where);
    }
    return notes;
}

}  // namespace front
