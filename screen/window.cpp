// Opening and closing a window: the record with the cells it covers.
#include "screen/screen.h"

namespace {

bool shadowed(int style) { return style == 'l' || style == 'r'; }

}  // namespace

window_rec* Open_window(int row, int col, int width, int height, int style, int attr) {
    int save_col = style == 'l' ? col - 1 : col;
    int save_width = width + (shadowed(style) ? 3 : 2);
    int save_height = height + (shadowed(style) ? 3 : 2);
    // The saved cells must all lie on the screen, or closing could not put
    // back what the frame and shadow covered.
    if (width < 0 || height < 0 || row < 0 || save_col < 0 || save_col + save_width > 80 || row + save_height > 25)
        return nullptr;
    auto w = static_cast<window_rec*>(
        farmalloc(sizeof(window_rec) + static_cast<unsigned long>(save_width) * save_height * 2));
    if (!w) return nullptr;

    w->old_col = static_cast<std::uint16_t>(Getcol());
    w->old_row = static_cast<std::uint16_t>(Getrow());
    w->old_type = static_cast<std::uint16_t>(cursortype_);
    w->save_col = static_cast<std::uint16_t>(save_col);
    w->save_row = static_cast<std::uint16_t>(row);
    w->save_width = static_cast<std::uint16_t>(save_width);
    w->save_height = static_cast<std::uint16_t>(save_height);
    w->in_col = static_cast<std::uint16_t>(col + 1);
    w->in_row = static_cast<std::uint16_t>(row + 1);
    w->in_width = static_cast<std::uint16_t>(width);
    w->in_height = static_cast<std::uint16_t>(height);

    Cursoroff();
    getscreen(row, save_col, save_width, save_height, w->saved_cells);
    // The frame rectangle is blanked in attribute 7 whatever the window's
    // colours; the caller paints the interior with Clr_window.
    Scrollup(0, row, col, row + height + 1, col + width + 1, 7);
    Draw_box(row, col, width, height, style, attr);
    Cursor(row + 1, col + 1);
    w->margin = 0;
    w->text_row = 0;
    w->text_col = 0;
    w->text_attr = 7;
    return w;   // the cursor stays hidden
}

window_rec* Close_window(window_rec* w) {
    if (!w) return nullptr;
    Cursoroff();
    putscreen(w->save_row, w->save_col, w->save_width, w->save_height, w->saved_cells);
    Cursor(w->old_row, w->old_col);
    if (w->old_type == 1)
        Cursoron();
    else if (w->old_type == 2)
        Bigcursor();
    farfree(w);
    return nullptr;
}
