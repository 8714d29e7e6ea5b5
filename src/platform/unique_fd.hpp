#pragma once

// UniqueFd lives in platform/fs.hpp; this name is kept for the code that includes it from here.
#include "platform/fs.hpp"
