// System error messages chosen by an error code, shown in the error window.
#include "screen/screen.h"

#include <cerrno>
#include <cstring>

const char* const syserr_errm[24] = {
    "Not Ready Reading Drive %s:  Retry or Press ESC",
    "General Failure reading drive %s:  Disk may\nbe unformatted or incorrect format for DOS.",
    "Unspecified Failure reading drive %s:",
    "Error reading drive %s:",
    "Unable to locate\n\"%s\".",
    "Not Enough Memory Available",
    "Too Many Files Open or Other System Error.",
    "Not enough memory for FAT Jump Table.",
    "Write protect violation writing\n\"%s\".",
    "Out of space writing to drive %s:\nData may have been lost.",
    "* ERROR * Memory allocation failure expanding RAM copy of FAT.",
    "* ERROR * Not enough memory available to update FAT on disk.",
    "* ERROR * Read/Write error updating FAT #%s on disk.",
    "* ERROR * No Virtual Screen Buffer Designated.",
    "Unable to locate specified path.",
    "Sector not found drive %s",
    "Write fault writing drive %s:",
    "Read fault reading drive %s:",
    "Unspecified error ->\"%s\"",
    "Too many files open!",
    "ERROR Reading Root Directory.\nDirectory data may be incomplete.",
    "ERROR Reading Subdirectories.\nDirectory data may be incomplete.",
    "Not enough memory to identify file.Access to file denied!",
    "Cannot replace existing file.",
};

namespace {

// The text with the argument in place of its "%s", in a buffer of `size`
// bytes. An argument too long for the buffer is cut so that the words of the
// text after it still fit.
void fill_in(char* buffer, std::size_t size, const char* text, const char* argument) {
    if (!argument) argument = "";
    const char* hole = std::strstr(text, "%s");
    std::size_t text_len = std::strlen(text);
    if (!hole) {
        std::size_t n = text_len < size - 1 ? text_len : size - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = 0;
        return;
    }
    std::size_t before = static_cast<std::size_t>(hole - text);
    std::size_t after = text_len - before - 2;
    std::size_t room = size - 1 - before - after;   // the texts are far shorter than the buffers
    std::size_t arg_len = std::strlen(argument);
    if (arg_len > room) arg_len = room;
    std::memcpy(buffer, text, before);
    std::memcpy(buffer + before, argument, arg_len);
    std::memcpy(buffer + before + arg_len, hole + 2, after);
    buffer[before + arg_len + after] = 0;
}

int show_filled(std::size_t size, int index, const char* argument) {
    char buffer[130];
    fill_in(buffer, size, syserr_errm[index], argument);
    return Err_window(buffer);
}

}  // namespace

int Syserr(const char* argument) {
    constexpr std::size_t kBuffer = 128;
    switch (errno) {
    case 0x80: return show_filled(kBuffer, 0, argument);    // drive not ready
    case 0x81: return show_filled(kBuffer, 1, argument);    // general failure
    case 0x82: return show_filled(kBuffer, 2, argument);    // unspecified read failure
    case 0x83: return show_filled(kBuffer, 3, argument);
    case 0x84: return Err_window(syserr_errm[5]);           // out of memory
    case 0x85: return Err_window(syserr_errm[7]);           // no memory for the FAT jump table
    case 0x86: return show_filled(kBuffer, 8, argument);
    case 0x87: return Err_window(syserr_errm[10]);
    case 0x88: return Err_window(syserr_errm[11]);
    case 0x89: return show_filled(kBuffer, 12, argument);
    case 0x8A: return Err_window(syserr_errm[13]);
    case 0x8B: return Err_window(syserr_errm[14]);
    case 2: return show_filled(kBuffer, 4, argument);       // no such file
    case 12: return Err_window(syserr_errm[5]);             // not enough memory
    case 28: return show_filled(kBuffer, 9, argument);      // no space left
    default: return Err_window(syserr_errm[6]);
    }
}

int Sys_err(const char* argument) {
    constexpr std::size_t kBuffer = 130;
    int code = crit_error_low;
    crit_error_low = 0xFF;
    switch (code) {
    case 2: return show_filled(kBuffer, 0, argument);       // drive not ready
    case 8: return show_filled(kBuffer, 15, argument);      // sector not found
    case 10: return show_filled(kBuffer, 16, argument);     // write fault
    case 11: return show_filled(kBuffer, 17, argument);     // read fault
    case 12: return show_filled(kBuffer, 1, argument);      // general failure
    case 0x80: return show_filled(kBuffer, 8, argument);
    case 0x81: {
        // The argument follows the text directly.
        char buffer[kBuffer];
        std::size_t len = std::strlen(syserr_errm[5]);
        std::memcpy(buffer, syserr_errm[5], len + 1);
        if (argument) std::strncat(buffer, argument, kBuffer - 1 - len);
        return Err_window(buffer);
    }
    case 0x82: return Err_window(syserr_errm[20]);
    case 0x83: return Err_window(syserr_errm[21]);
    case 0x84: return Err_window(syserr_errm[22]);
    case 0x85: return show_filled(kBuffer, 2, argument);
    case 0xFF: break;   // nothing recorded: errno decides
    default: return show_filled(kBuffer, 18, argument);
    }
    switch (errno) {
    case 2: return show_filled(kBuffer, 4, argument);
    case 12: return Err_window(syserr_errm[5]);
    case 13: return Err_window(syserr_errm[23]);            // permission denied
    case 17: return Err_window(syserr_errm[23]);            // file exists: it is not replaced
    case 24: return Err_window(syserr_errm[19]);
    default: return 0;
    }
}
