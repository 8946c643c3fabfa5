#include "tests/support/boot_fixture.h"

#include "tests/support/fixture.h"
#include "host/checks/runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <sstream>

namespace fixture {

namespace {

// A run that takes longer than this has hung: the runs take a few seconds.
constexpr const char* kTimeoutSeconds = "120";

}  // namespace

std::string BootRun::describe() const { return "COM1:\n" + serial + "\nemulator:\n" + log; }

// The rfind from position 0 matches only at the start of a line. The first match wins, and an
// empty string means there was none.
std::string BootRun::line(const std::string& prefix) const {
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

std::string BootRun::after(const std::string& prefix) const {
    // Stops one line early, so a match on the very last line, which has nothing after it, gives an
    // empty string.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return lines[i + 1];
    return "";
}

BootRun boot_floppy(Bios bios, const std::string& floppy, const std::string& disk, const pc::Geometry& chs,
                    const std::string& second, const std::string& last) {
    BootRun r;
    std::string dir = temp_dir(), out = dir + "/com1.txt", command;
    if (bios == Bios::Qemu) {
        if (!have_tool("qemu-system-i386")) {
            ADD_FAILURE() << "qemu-system-i386 is missing; ./test installs qemu-system-x86";
            return r;
        }
        command = "qemu-system-i386 -nodefaults -machine pc -m 16 -display none -no-reboot"
                  " -drive " + quote("file=" + floppy + ",format=raw,if=floppy,index=0") +
                  " -drive " + quote("file=" + disk + ",format=raw,if=ide,index=0") +
                  (second.empty() ? "" : " -drive " + quote("file=" + second + ",format=raw,if=ide,index=1")) +
                  " -boot a -serial " + quote("file:" + out);
    } else {
        if (!second.empty()) ADD_FAILURE() << "a second disk is given to QEMU only";
        if (!have_tool("bochs") || run({"test", "-r", "/usr/share/bochs/BIOS-bochs-latest", "-a", "-r", "/usr/share/vgabios/vgabios.bin"}) != 0) {
            ADD_FAILURE() << "Bochs or its BIOSes are missing; ./test installs bochs, bochsbios and vgabios";
            return r;
        }
        // Headless: the rfb display waits for no viewer; the debugger's
        // prompt is answered with "c" from the command file.
        std::ofstream(dir + "/bochsrc") << "megs: 16\n"
                                           "romimage: file=/usr/share/bochs/BIOS-bochs-latest, options=fastboot\n"
                                           "vgaromimage: file=/usr/share/vgabios/vgabios.bin\n"
                                           "floppya: 1_44=\"" << floppy << "\", status=inserted\n"
                                           "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14\n"
                                           "ata0-master: type=disk, path=\"" << disk << "\", mode=flat, cylinders="
                                        << chs.cylinders << ", heads=" << chs.heads << ", spt=" << chs.sectors
                                        << ", translation=none\n"
                                           "boot: floppy\n"
                                           "display_library: rfb, options=\"timeout=0\"\n"
                                           "sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy\n"
                                           "speaker: enabled=0\n"
                                           "com1: enabled=1, mode=file, dev=\"" << out << "\"\n"
                                           "log: \"" << dir << "/bochs.log\"\n"
                                           "panic: action=fatal\ninfo: action=ignore\n";
        std::ofstream(dir + "/commands") << "c\n";
        // Its VNC server listens in a network namespace of its own where one
        // can be had, as under --prove: the host's ports 5900-5949 are then
        // never all taken by the runs side by side.
        std::string netns = shell("unshare -rn true") == 0                       ? "unshare -rn "
                            : ::geteuid() == 0 && shell("unshare -n true") == 0 ? "unshare -n "
                                                                                 : "";
        command = netns + "bochs -q -f " + quote(dir + "/bochsrc") + " -rc " + quote(dir + "/commands") + " </dev/null";
    }
    // The emulator in the environment --prove gives its emulators (a fixed
    // locale, no sound or display), in the background, bounded by timeout;
    // stopped by its process id once the last line is there whole (ended by
    // its line feed).
    std::string env = "env -i";
    for (const std::string& e : front::program_environment(dir)) env += " " + quote(e);
    run({"mkdir", "-p", dir + "/home"});
    std::string script = "touch " + quote(out) + "; timeout -k 5 " + kTimeoutSeconds + " " + env + " " + command +
                         " >" + quote(dir + "/emulator.txt") + " 2>&1 & pid=$!; "
                         "while kill -0 $pid 2>/dev/null; do "
                         "grep -q " + quote("^" + last) + " " + quote(out) + " && [ -z \"$(tail -c 1 " + quote(out) +
                         ")\" ] && break; sleep 0.1; done; "
                         "kill $pid 2>/dev/null; wait $pid; true";
    // Bochs locks the disk with DISK.lock beside it and leaves it when it
    // is stopped; it goes with the run.
    bool locked_before = run({"test", "-e", disk + ".lock"}) == 0;
    run({"sh", "-c", script});
    if (bios == Bios::Bochs && !locked_before) ::unlink((disk + ".lock").c_str());
    r.log = read_text(dir + "/emulator.txt") + read_text(dir + "/bochs.log");
    r.serial = read_text(out);
    std::istringstream in(r.serial);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        r.lines.push_back(l);
        if (l.rfind(last, 0) == 0) r.ended = true;
    }
    return r;
}

}  // namespace fixture
