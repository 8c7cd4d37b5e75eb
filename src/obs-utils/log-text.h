#pragma once

// Outside text (a release answer, a stored setting) made safe for a log line.

#include <cstddef>
#include <string>

// `text` in quotes, at most its first `maxBytes` bytes, with quotes, backslashes and every byte
// outside printable ASCII escaped (\n, \r, \t, \xNN), and "..." after the quotes when there is
// more: it can never start a line of its own or carry terminal control codes.
std::string quoted_excerpt(const std::string &text, size_t maxBytes = 32);
