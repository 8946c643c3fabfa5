// Runs of the real set-up program on disk images, headless from a key script,
// and the screens they are expected to leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct SetupRun {
    int code = -1;
    std::vector<std::string> screen;   // 25 lines of text (UTF-8)
    std::vector<std::string> attrs;    // 25 lines of 80 two-digit hex attributes
    std::string out;                   // standard output
    std::string err;                   // standard error
    std::uint8_t attr(int row, int col) const;
    std::string text(int row, int col, int len) const;   // code page 437 characters as UTF-8
};

// Runs zemsetup with `args` and the key script `keys`, in directory `cwd`.
SetupRun run_setup(const std::vector<std::string>& args, const std::string& keys, const std::string& cwd = "");

// An expected screen, built cell by cell from the layout (characters in code
// page 437), compared with what a run left.
class Screen {
public:
    Screen();
    Screen& fill(int row, int col, int len, std::uint8_t ch, std::uint8_t attr);
    Screen& text(int row, int col, const std::string& cp437, std::uint8_t attr);
    Screen& attr(int row, int col, int len, std::uint8_t attr);   // attribute only
    // A frame as the box drawer makes it: styles 0, 1, 2, and 'l' or 'r' (the
    // frame of style 0 with a shadow on the left or right, whose cells take
    // the background of the cells they cover, or dark grey on black).
    Screen& box(int row, int col, int width, int height, int style, std::uint8_t attr);
    // A window as opened and cleared: the frame rectangle blank in `attr`,
    // then the frame in `attr`.
    Screen& window(int row, int col, int width, int height, int style, std::uint8_t attr);
    // `text` centred in the bottom edge of that window's frame.
    Screen& bottom_title(int row, int col, int width, int height, const std::string& text, std::uint8_t attr);
    // The error window over what is there: `message` (lines split at line
    // feeds) in a window with a left shadow, centred, white on red (bright
    // white on black in mono), with the blinking key prompt at its foot.
    Screen& error_window(const std::string& message, bool mono);
    std::uint8_t ch[25][80];
    std::uint8_t at[25][80];
};

// Row by row, text and attributes; empty when they agree, else a readable diff.
std::string compare(const Screen& want, const SetupRun& got);

// The set-up form as drawn on a colour (or monochrome) screen with the three
// values shown and the highlight on `row` (none for -1).
Screen form(bool mono, const std::string& minutes, const std::string& count, const std::string& dir, int row);

// ZEM.CFG as the program writes it: the header fields and the maps.
struct Fragment {
    std::uint16_t cx, dx, sectors;
};
struct Config {
    std::vector<std::uint8_t> bytes;
    std::uint16_t file_size() const;
    std::uint16_t load_address() const;
    std::uint16_t time_interval() const;
    std::uint8_t num_of_files() const;
    std::string path(int n) const;          // im_file1_path / im_file2_path
    std::uint8_t hk_scan_code() const;
    std::uint8_t hk_shift_stat() const;
    std::uint16_t f1_mapsize() const;
    std::vector<Fragment> map(int n) const;   // map 1 at 91, map 2 after it
};

// A ZEM.CFG of one image file (C:\ZEM1.IMG) and no maps, whose time
// interval the form shows as `minutes` when it reads the file.
std::vector<std::uint8_t> cfg_showing(int minutes);

}  // namespace fixture

namespace fixture {

// Runs dos_main in this process with the keys of `keys`, counting the bells;
// the run ends when the program waits for a key the script cannot give (the
// exit code is then pc::kExitScriptEnd). The tick count is frozen (it moves on
// only as the program polls it), so that a tone's length is counted exactly.
struct InProcess {
    int code = -1;
    int bells = 0;
    // What was heard, in order: "55Hz/3" for a speaker tone of 55 Hz held for
    // 3 ticks of the tick count, "BEL" for character 7 sent to the console.
    std::vector<std::string> sounds;
};
InProcess run_in_process(const std::string& keys);

}  // namespace fixture
