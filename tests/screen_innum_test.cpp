// Numeric entry: the keys of the field, the bell, the conversion of the text.
#include "app/app.h"
#include "screen/screen.h"
#include "tests/support/fixture.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <string>

using fixture::char_at;
using pc::machine;
using screenfix::KeyFront;

namespace {

// A value no accepted case produces. Finding it again after the call shows that Innum left the
// caller's number alone, as it must on Esc (27) and on rejected text (-1).
constexpr std::int32_t kUntouched = 0x5A5A5A5A;

class NumericEntry : public screenfix::FieldScreenTest {};

}  // namespace

TEST_F(NumericEntry, KeySequences) {
    // Digits are read as hexadecimal only when the text calls for it: "1F" is 31, "12" is twelve.
    // In a full field typing overtypes the last cell, so '123' in two cells leaves "13". A blank
    // between digits is an error, as in "4 2", while trailing blanks are dropped. Keys without a
    // use ring the bell: 'Q', Tab, Up and '.' make four.
    struct {
        int len;
        const char* keys;
        int result;
        std::int32_t value;
        const char* text;   // inumbuff_ afterwards
        int position;       // where the cursor stood when the last key was read
        int bells;
    } cases[] = {
        {2, "'7' Enter", 13, 7, "7", 1, 0},
        {2, "Enter", 13, 0, "", 0, 0},
        {2, "'12' Esc", 27, kUntouched, "", 1, 0},
        {2, "'123' Enter", 13, 13, "13", 1, 0},
        {3, "'12' Home Ins '9' Enter", 13, 912, "912", 1, 0},
        {3, "'12' Home Ins '9' '8' Enter", 13, 981, "981", 2, 0},
        {2, "'Q' '5' Tab Up '.' Enter", 13, 5, "5", 1, 4},
        {3, "'12' Home Backspace Enter", 13, 2, "2", 0, 0},
        {3, "'123' Home Right Del Enter", 13, 13, "13", 1, 0},
        {3, "'123' Backspace Enter", 13, 13, "13", 1, 0},
        {3, "'1' End Enter", 13, 1, "1", 1, 0},
        {3, "'999' Left Left Left Left End Enter", 13, 999, "999", 2, 0},
        {4, "'1fh' Enter", 13, 31, "1F", 3, 0},
        {3, "'f' Right Right Right 'z' Enter", 13, 15, "F", 2, 1},
        {3, "'4' Right '2' Enter", -1, kUntouched, "4 2", 2, 0},
        {2, "Ins '1' Ins '2' Enter", 13, 12, "12", 1, 0},
    };
    for (const auto& c : cases) {
        KeyFront front;
        front.keys(c.keys);
        machine().console_out.clear();
        std::int32_t value = kUntouched;
        EXPECT_EQ(Innum(9, 53, c.len, 0, &value), c.result) << c.keys;
        EXPECT_EQ(value, c.value) << c.keys;
        EXPECT_STREQ(inumbuff_, c.text) << c.keys;
        ASSERT_FALSE(front.shots.empty());
        EXPECT_EQ(front.shots.back().cursor.col, 53 + c.position) << c.keys;
        // The whole console output is compared, so anything written there besides the bells fails
        // too.
        EXPECT_EQ(std::string(machine().console_out.begin(), machine().console_out.end()), std::string(c.bells, '\a'))
            << c.keys;
        EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{20, 5, 6, 7})) << c.keys;
    }
}

TEST_F(NumericEntry, AcceptedAndRejectedNumbers) {
    // Letters come back in upper case and a final H is cut from the text, even when the number is
    // rejected, as with "0X1FH". Digits before an X do not count: "9x10" is 16. Eight hex digits
    // fill the 32 bits, so "ffffffff" is -1. An empty field or a lone minus gives 0.
    struct {
        const char* typed;
        int result;
        std::int32_t value;
        const char* text;
    } cases[] = {
        {"42", 13, 42, "42"},           {"-42", 13, -42, "-42"},       {"1F", 13, 31, "1F"},
        {"1fh", 13, 31, "1F"},          {"0x1F", 13, 31, "0X1F"},      {"-X10", 13, -16, "-X10"},
        {"", 13, 0, ""},                {"-", 13, 0, "-"},             {"ffffffff", 13, -1, "FFFFFFFF"},
        {"7fffffff", 13, 0x7FFFFFFF, "7FFFFFFF"}, {"9x10", 13, 16, "9X10"}, {"aH", 13, 10, "A"},
        {"1-2", -1, kUntouched, "1-2"}, {"0X1FH", -1, kUntouched, "0X1F"}, {"12H5", -1, kUntouched, "12H5"},
        {"--1", -1, kUntouched, "--1"}, {"1xx", -1, kUntouched, "1XX"},    {"h1", -1, kUntouched, "H1"},
    };
    for (const auto& c : cases) {
        KeyFront front;
        // Typed text goes in quotes, so "42" becomes "'42' Enter"; an empty entry is just "Enter",
        // without an empty pair of quotes.
        front.keys(std::string(*c.typed ? "'" + std::string(c.typed) + "' " : "") + "Enter");
        std::int32_t value = kUntouched;
        EXPECT_EQ(Innum(9, 53, 10, 0, &value), c.result) << c.typed;
        EXPECT_EQ(value, c.value) << c.typed;
        EXPECT_STREQ(inumbuff_, c.text) << c.typed;
    }
}

TEST_F(NumericEntry, FieldStartsBlankAndTheCursorComesBackInItsShape) {
    // Leaves digits in the field that Innum has to blank, and the cursor at column 55, where both
    // calls must put it back.
    Prat(9, 53, "60", 0x1E);
    Bigcursor();
    KeyFront front;
    front.keys("Ins '5' Enter");
    std::int32_t value = 0;
    EXPECT_EQ(Innum(9, 53, 2, 0, &value), 13);
    EXPECT_EQ(front.shots[0].row(9).substr(53, 2), "  ");
    EXPECT_EQ(front.shots[0].attr(9, 53), 0x1E);   // attribute 0 keeps the colours
    EXPECT_EQ(front.shots[0].cursor.start, 6);      // overtype: the normal cursor
    // The shots follow the keys: the first is taken at Ins, the second at '5', when insert is
    // already on.
    EXPECT_EQ(front.shots[1].cursor.start, 1);      // insert: the big one
    EXPECT_EQ(char_at(9, 53), '5');
    EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{9, 55, 1, 5}));
    Cursoroff();
    front.keys("Ins '1' Esc");
    EXPECT_EQ(Innum(9, 53, 2, 0, &value), 27);
    EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{9, 55, 0x0F, 0}));
    // Still the number from the first call, since Esc stores nothing.
    EXPECT_EQ(value, 5);
}

TEST_F(NumericEntry, StartingOffsetAppliesToOneCallAndTypedAheadKeysCount) {
    // Entry starts one cell into the field, so the '3' lands in the second cell. The offset is
    // back at 0 after the call, and the next one starts at column 53.
    inumboffset_ = 1;
    fixture::type_ahead("'3'");   // keys typed ahead are not discarded
    KeyFront front;
    front.keys("Enter Enter");
    std::int32_t value = 0;
    EXPECT_EQ(Innum(9, 53, 2, 0, &value), -1);   // " 3" has a blank inside
    EXPECT_STREQ(inumbuff_, " 3");
    EXPECT_EQ(inumboffset_, 0);
    EXPECT_EQ(Innum(9, 53, 2, 0, &value), 13);
    EXPECT_EQ(front.shots[1].cursor.col, 53);
}

TEST_F(NumericEntry, AFieldWiderThanTheBufferIsCutToItsSize) {
    // Every digit overtypes the one before it in that last position, so of the ten only '0'
    // remains. The text is then 80 blanks and one digit, 81 characters.
    inumboffset_ = 200;   // past the field: its last position
    KeyFront front;
    front.keys("'1234567890' Enter");
    std::int32_t value = 0;
    EXPECT_EQ(Innum(0, 0, 100, 0, &value), -1);   // blanks before the digit
    EXPECT_EQ(std::string(inumbuff_).size(), 81u);
    EXPECT_EQ(char_at(0, 79), '0');
}
