// Content detection for answers whose handler set no Content-Type. Kept deliberately small: an
// HTML document start gives text/html, data holding control bytes that text never holds gives
// application/octet-stream, anything else (the service's JSON bodies among it) is plain UTF-8
// text. Only the first 512 bytes are looked at.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

std::string DetectContentType(std::string_view data);

}  // namespace httpserver
