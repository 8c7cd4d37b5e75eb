/*
 * Builds each result in a new string in one pass from left to right, so what was already written
 * is not read or escaped again; the functions share no state.
 */
#include "base/text-utils.h"

#include <cstdio>

std::string quoted_excerpt(const std::string &text, size_t maxBytes) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size() && i < maxBytes; ++i) {
    // Unsigned, as a byte from 0x80 up can be negative as a plain char and would then print as
    // more than two hex digits.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
    case '"':
      quoted += "\\\"";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    default:
      if (c < 0x20 || c > 0x7e) {
        // Backslash, x, two digits and the terminating null.
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
        quoted += escaped;
      } else {
        quoted += static_cast<char>(c);
      }
    }
  }
  quoted += "\"";
  if (text.size() > maxBytes)
    quoted += "...";
  return quoted;
}

std::string replace_placeholder(const std::string &pattern, const std::string &placeholder,
                                const std::string &value) {
  std::string text;
  size_t from = 0;
  // The search resumes behind the last match, so the placeholder must not be empty: "a%1b" with
  // "2" for "%1" appends "a2", then the rest, "b".
  for (size_t at = pattern.find(placeholder); at != std::string::npos;
       at = pattern.find(placeholder, from)) {
    text.append(pattern, from, at - from).append(value);
    from = at + placeholder.size();
  }
  return text.append(pattern, from, std::string::npos);
}

std::string escape_html(const std::string &text) {
  std::string escaped;
  // Only a lower bound, since entities lengthen the text.
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    case '\'':
      escaped += "&#39;";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}
