#pragma once

#include <string>
#include <string_view>

namespace kavrel {

// Renders caller-supplied bytes (an identifier, a path) for an error message.
// Valid UTF-8 passes unchanged; a NUL byte and every byte that is not part of a
// valid UTF-8 sequence become the four characters \xNN. Python builds the text of
// an exception from a NUL-terminated UTF-8 string, so without this a message
// would be cut at a NUL, or replaced by a UnicodeDecodeError.
std::string PrintableBytes(std::string_view bytes);

// A float64 for an error message, with the 17 significant digits that give it
// back exactly.
std::string NumberText(double value);

}  // namespace kavrel
