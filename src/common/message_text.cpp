#include "message_text.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

namespace kavrel {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the valid UTF-8 sequence that starts at `position`, or 0 when the
// bytes there are not one (truncated, overlong, a surrogate, beyond U+10FFFF).
// The rules are those of a strict decoder, so that every sequence it accepts
// Python accepts too.
std::size_t ValidSequenceLength(std::string_view bytes, std::size_t position) {
  const auto at = [&](std::size_t offset) {
    return static_cast<unsigned char>(bytes[position + offset]);
  };
  const std::size_t available = bytes.size() - position;
  const unsigned char lead = at(0);
  if (lead >= 0x01U && lead <= 0x7FU) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char second_low = 0x80U;
  unsigned char second_high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    if (lead == 0xE0U) {
      second_low = 0xA0U;  // below: overlong
    } else if (lead == 0xEDU) {
      second_high = 0x9FU;  // above: UTF-16 surrogates
    }
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    if (lead == 0xF0U) {
      second_low = 0x90U;  // below: overlong
    } else if (lead == 0xF4U) {
      second_high = 0x8FU;  // above: beyond U+10FFFF
    }
  } else {
    return 0;  // NUL, a stray continuation byte, C0, C1 or F5..FF
  }
  if (available < length || at(1) < second_low || at(1) > second_high) {
    return 0;
  }
  for (std::size_t offset = 2; offset < length; ++offset) {
    if (!IsContinuation(at(offset))) {
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string PrintableBytes(std::string_view bytes) {
  static constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t length = ValidSequenceLength(bytes, position);
    if (length > 0) {
      text.append(bytes.substr(position, length));
      position += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[position]);
    text += "\\x";
    text += kHexDigits[byte >> 4U];
    text += kHexDigits[byte & 0x0FU];
    ++position;
  }
  return text;
}

std::string NumberText(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

}  // namespace kavrel
