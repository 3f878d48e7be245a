#pragma once

#include <string>
#include <string_view>

// The build defines TALVO_VERSION from the CMake project version.
#ifndef TALVO_VERSION
#error "TALVO_VERSION is not defined: build with CMake"
#endif

namespace talvo {

/// "NAME VERSION": what --version prints, and how the closing summary lines name the program.
inline std::string programVersion(std::string_view program) {
  return std::string(program) + " " + TALVO_VERSION;
}

}  // namespace talvo
