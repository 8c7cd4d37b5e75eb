#pragma once

// Texts: outside text (a release answer, a stored setting, a path) made safe for a log line or
// for a page's rich text, and the placeholders of a template (the pages' and the banner's locale
// texts).

#include <cstddef>
#include <string>

// `text` in quotes, at most its first `maxBytes` bytes, with quotes, backslashes and every byte
// outside printable ASCII escaped (\n, \r, \t, \xNN), and "..." after the quotes when there is
// more: it can never start a line of its own or carry terminal control codes.
std::string quoted_excerpt(const std::string &text, size_t maxBytes = 32);

// `pattern` with every `placeholder` replaced by `value`, inserted as it stands: no pattern
// syntax in `value` is interpreted, and a placeholder inside `value` is not replaced again.
std::string replace_placeholder(const std::string &pattern, const std::string &placeholder,
                                const std::string &value);

// `text` for a page's rich text (an information text, the version banner), shown as the text it
// is: &, <, >, " and ' as entities.
std::string escape_html(const std::string &text);
