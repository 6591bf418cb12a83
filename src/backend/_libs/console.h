// console: line prompts on a terminal (or any standard input).
//
// Each prompt reads one line of input into a 256-byte buffer (a longer line keeps its first 255
// bytes; the rest of it is dropped, never taken as the next answer). Output goes to standard
// output, flushed before every wait. An accepted default is echoed over the prompt line after
// the clear-line sequence, which erases the line, moves up one line and erases that one too.
//
// A prompt stops without an answer at the end of the input (console_end = CONSOLE_END_INPUT)
// or when a stop is requested while it waits (console_end = CONSOLE_END_SIGNAL): a stop signal
// (SIGINT, SIGQUIT, SIGTERM) interrupts the wait, and console_on_stop, asked before and after
// every wait, tells whether a stop was requested. Once console_end is set every prompt returns
// at once without an answer.
#pragma once

#include <optional>
#include <string>

#define CONSOLE_LINE 256
#define CONSOLE_CLEAR_LINE "\033[2K\033[A\033[2K\r"

enum {
    CONSOLE_END_NONE = 0,
    CONSOLE_END_INPUT = 1,   // the input ended (or cannot be read)
    CONSOLE_END_SIGNAL = 2,  // console_on_stop reported a stop
};

// Why the prompts stopped: CONSOLE_END_*.
extern int console_end;
// The descriptor read (standard input).
extern int console_fd;
// Non-zero when a stop was requested (NULL: never); must not block.
extern int (*console_on_stop)(void);

// Forgets the end state and any input read ahead (for a new input).
void console_reset(void);

// Waits for one line: its first character, '\n' for an empty line; -1 when the prompts stopped.
int console_press_key(void);
// Yes/no: "%s [Y/n]: " or "%s [y/N]: " with a default (def may be NULL), "%s (Y|N): " without.
// 1 for a line beginning with "Y"/"y", 0 for "N"/"n", the default (0 or 1) for an empty line;
// anything else asks again. 0 when the prompts stopped.
int console_input_bool_param(const char *prompt, const int *def);
// Text: "%s [%s]: " with a default (may be NULL), "%s: " without. The line without its line
// feed (and a CR before it), a copy of the default for an empty line; nullopt when the prompts
// stopped.
std::optional<std::string> console_input_str_param(const char *prompt, const char *def);
// Number: "%s [%d]: " with a default (may be NULL), "%s: " without. A line beginning with a
// digit, or "-" and a digit, gives its decimal number (up to the first other character, held
// to the int range); the default for an empty line; anything else asks again. The default's
// value (0 without one) when the prompts stopped.
int console_input_int_param(const char *prompt, const int *def);
