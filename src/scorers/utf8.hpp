// The scorers' names for the shared UTF-8 helpers (utils/utf8.hpp).
#pragma once
#include "utils/utf8.hpp"

namespace fuzz::utf8 {

using utils::utf8::decode;
using utils::utf8::is_ascii;
using utils::utf8::is_valid;
using utils::utf8::lossy;
using utils::utf8::put;
using utils::utf8::sequence_at;

}  // namespace fuzz::utf8
